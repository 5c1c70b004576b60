#pragma once

#include <QLabel>
#include <QString>

class QMouseEvent;

// A label that opens a web page in the desktop's browser when pressed.
class UrlClickLabel : public QLabel
{
public:
    explicit UrlClickLabel(QWidget *parent = nullptr);

    void setUrl(const QString &url);
    const QString &getUrl() const { return url; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString url;
};

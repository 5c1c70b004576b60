#pragma once

#include <QObject>

// While it exists, every message box that opens is closed again after a
// while, as if its default button had been pressed: an unattended start has
// nobody to answer its boxes.
class UnattendedBoxCloser : public QObject
{
public:
    explicit UnattendedBoxCloser(int delayMs, QObject *parent = nullptr);
    ~UnattendedBoxCloser() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const int delayMs;
};

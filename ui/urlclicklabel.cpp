#include "ui/urlclicklabel.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent) : QLabel(parent) {}

void UrlClickLabel::setUrl(const QString &url)
{
    this->url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent *event)
{
    // Any button opens the page; the label itself never sees the press.
    event->accept();
    QDesktopServices::openUrl(QUrl(url));
}

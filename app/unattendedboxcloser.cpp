/*
 * Installed on the application object, the filter sees each Show event and gives every message box
 * among the shown objects a one-shot timer that answers it. Destroying the closer ends the
 * filtering, but a timer already started belongs to its box and still fires.
 */
#include "app/unattendedboxcloser.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

UnattendedBoxCloser::UnattendedBoxCloser(int delayMs, QObject *parent)
    : QObject(parent), delayMs(delayMs)
{
    QCoreApplication::instance()->installEventFilter(this);
}

UnattendedBoxCloser::~UnattendedBoxCloser()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

bool UnattendedBoxCloser::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        if (auto *box = qobject_cast<QMessageBox *>(watched)) {
            QPointer<QMessageBox> shown(box);
            // With the box as context, destroying it drops the call.
            QTimer::singleShot(delayMs, box, [shown] {
                if (!shown || !shown->isVisible())
                    return;
                if (QPushButton *button = shown->defaultButton())
                    button->click();
                else
                    shown->reject();
            });
        }
    }
    return QObject::eventFilter(watched, event);
}

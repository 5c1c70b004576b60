#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

// Answers modal message boxes for a test, so that no test waits for a person.
//
// Every 20 ms it looks for the active modal QMessageBox, records its title,
// text and icon, and presses the next queued button (or, with the queue
// empty, the fallback answer). It may be created before the application
// object (for a test that calls runUpdater): it then starts with the next
// QCoreApplication, and again with each one created while it lives.
//
//     MessageBoxAnswerer answerer;
//     answerer.enqueue(QMessageBox::Retry);   // first box
//     answerer.enqueue(QMessageBox::Abort);   // second box
//     ... code that shows the boxes ...
//     QCOMPARE(answerer.seen().size(), 2);
class MessageBoxAnswerer : public QObject
{
public:
    struct SeenBox {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The button pressed; NoButton when the box had no such button
        // (the box is then closed with its escape button).
        QMessageBox::StandardButton pressed = QMessageBox::NoButton;
        // What Return presses.
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    };

    explicit MessageBoxAnswerer(QMessageBox::StandardButton fallback = QMessageBox::Ok);
    ~MessageBoxAnswerer() override;

    // Answers for the coming boxes, in order.
    void enqueue(QMessageBox::StandardButton button);
    // The answer once the queue is empty.
    void setFallback(QMessageBox::StandardButton button);
    // Called with each box just before it is answered, e.g. to look at the
    // other windows while the box is up.
    void setInspector(std::function<void(QMessageBox *)> inspector);

    const QList<SeenBox> &seen() const { return boxes; }
    // Runs the event loop until `count` boxes were answered; false on time-out.
    bool waitForBoxes(int count, int timeoutMs = 10000);

    // Starts polling; called by itself when an application object appears.
    void start();

private:
    void poll();

    QTimer timer;
    QList<QMessageBox::StandardButton> queue;
    QMessageBox::StandardButton fallback;
    std::function<void(QMessageBox *)> inspector;
    QList<SeenBox> boxes;
    // Still shown until its own loop returns; a null guard when it is gone.
    QPointer<QMessageBox> lastAnswered;
};

/*
 * Answers message boxes from a timer, which keeps ticking in the nested event loop a modal box
 * runs. Live answerers are held in a static list; a routine that Qt calls for each new application
 * object queues start for them, and start sets the timer going. On each tick poll looks for a box,
 * shows it to the inspector, records it and presses a button.
 */
#include "tests/support/messageboxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QWidget>

namespace
{
QList<MessageBoxAnswerer *> &liveAnswerers()
{
    static QList<MessageBoxAnswerer *> answerers;
    return answerers;
}

// Called from the constructor of every application object.
void startLiveAnswerers()
{
    // The application is still being built: start once its loop runs.
    for (MessageBoxAnswerer *answerer : liveAnswerers())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [answerer] { answerer->start(); }, Qt::QueuedConnection);
}

QMessageBox *findModalBox()
{
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        return box;
    // The active modal widget may be missing or some other dialog, so a visible modal box among
    // the top-level windows is taken instead.
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible() && box->isModal())
            return box;
    }
    return nullptr;
}
} // namespace

MessageBoxAnswerer::MessageBoxAnswerer(QMessageBox::StandardButton fallback) : fallback(fallback)
{
    static const bool routineAdded = [] {
        qAddPreRoutine(startLiveAnswerers);
        return true;
    }();
    Q_UNUSED(routineAdded);

    liveAnswerers().append(this);
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    if (QCoreApplication::instance())
        start();
}

MessageBoxAnswerer::~MessageBoxAnswerer()
{
    liveAnswerers().removeAll(this);
}

void MessageBoxAnswerer::enqueue(QMessageBox::StandardButton button)
{
    queue.append(button);
}

void MessageBoxAnswerer::setFallback(QMessageBox::StandardButton button)
{
    fallback = button;
}

void MessageBoxAnswerer::setInspector(std::function<void(QMessageBox *)> function)
{
    inspector = std::move(function);
}

void MessageBoxAnswerer::start()
{
    if (!liveAnswerers().contains(this))
        return;
    lastAnswered = nullptr;
    timer.start();
}

// The count covers all boxes answered since construction, not just those that come during this
// call. With two already answered, waiting for the next one takes a count of 3.
bool MessageBoxAnswerer::waitForBoxes(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (boxes.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return boxes.size() >= count;
}

void MessageBoxAnswerer::poll()
{
    QMessageBox *box = findModalBox();
    // The same box can still be found on a later tick. Without this check it would be recorded
    // twice and use up another queued answer.
    if (!box || box == lastAnswered.data())
        return;

    if (inspector)
        inspector(box);
    SeenBox seenBox;
    seenBox.title = box->windowTitle();
    seenBox.text = box->text();
    seenBox.icon = box->icon();
    if (QPushButton *button = box->defaultButton())
        seenBox.defaultButton = box->standardButton(button);
    // A queued answer is used up even when the box has no such button. The escape button is
    // pressed then, or the box is rejected if it has none, and pressed stays NoButton.
    const QMessageBox::StandardButton answer = queue.isEmpty() ? fallback : queue.takeFirst();
    QAbstractButton *button = box->button(answer);
    if (button)
        seenBox.pressed = answer;
    else
        button = box->escapeButton();
    // Recorded before the click, because slots connected to the button run inside it and find the
    // box in seen() already.
    boxes.append(seenBox);
    lastAnswered = box;
    if (button)
        button->click();
    else
        box->reject();
}

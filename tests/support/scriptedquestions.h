#pragma once

#include "install/updatequestions.h"

#include <QList>
#include <QStringList>
#include <QThread>

#include <functional>

// Answers an update's questions for a test: the queued answers in order,
// then the fallback; records every question asked.
class ScriptedQuestions : public UpdateQuestions
{
public:
    explicit ScriptedQuestions(Answer fallback = Answer::Ignore) : fallback(fallback) {}

    void enqueue(Answer answer) { queue.append(answer); }
    const QStringList &seen() const { return asked; }
    // The thread of every question, in order.
    const QList<QThread *> &threads() const { return askedOn; }
    // Runs before each Abort/Retry/Ignore answer is given.
    std::function<void()> beforeAnswer;

    Answer askAbortRetryIgnore(const QString &text) override
    {
        asked.append(text);
        askedOn.append(QThread::currentThread());
        if (beforeAnswer)
            beforeAnswer();
        return queue.isEmpty() ? fallback : queue.takeFirst();
    }

    // Yes-or-no questions get yesAnswer.
    bool yesAnswer = false;
    bool askYesNo(const QString &text) override
    {
        asked.append(text);
        return yesAnswer;
    }

private:
    Answer fallback;
    QList<Answer> queue;
    QStringList asked;
    QList<QThread *> askedOn;
};

#pragma once

#include "session/updatequestions.h"

#include <QList>
#include <QStringList>

// Answers an update's questions for a test: the queued answers in order,
// then the fallback; records every question asked.
class ScriptedQuestions : public UpdateQuestions
{
public:
    explicit ScriptedQuestions(Answer fallback = Answer::Ignore) : fallback(fallback) {}

    void enqueue(Answer answer) { queue.append(answer); }
    const QStringList &seen() const { return asked; }

    Answer askAbortRetryIgnore(const QString &text) override
    {
        asked.append(text);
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
};

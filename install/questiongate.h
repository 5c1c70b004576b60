#pragma once

#include "install/updatequestions.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;
class QThread;

// Lets a worker thread put questions to an UpdateQuestions that must be
// answered on another thread (the window's boxes): each question is queued to
// the thread of `context`, in order after what the worker emitted before it,
// and the worker blocks until the answer comes. close() answers the question
// that waits, and every later one, with the safe answer (Abort, No), so that a
// worker never waits for an owner that is going away.
class QuestionGate : public UpdateQuestions
{
public:
    // Neither is owned; both must stay until close().
    QuestionGate(UpdateQuestions *target, QObject *context);
    ~QuestionGate() override;

    Answer askAbortRetryIgnore(const QString &text) override;
    bool askYesNo(const QString &text) override;

    // From the context's thread.
    void close();

private:
    struct State;
    int put(const std::function<int(UpdateQuestions *)> &question, int closedAnswer);

    // Shared with the queued calls: one may still be answering after close().
    std::shared_ptr<State> state;
    UpdateQuestions *target;
    QObject *context;
    QThread *home;
};

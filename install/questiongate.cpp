/*
 * Carries a question from a worker to the home thread and blocks the worker on a wait condition
 * until an answer or close() arrives. Both ask methods wrap their question in a function returning
 * int and pass it to put(), which gives it a ticket, queues it on the context and waits. The
 * shared State holds the mutex, the closed flag and the ticket numbers, and lives on while a
 * queued call still refers to it.
 */
#include "install/questiongate.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>
#include <QWaitCondition>

struct QuestionGate::State {
    QMutex mutex;
    QWaitCondition answered;
    bool closed = false;
    // The worker asks one question at a time; these tell its answer apart
    // from a late one to an earlier question.
    quint64 asked = 0;
    quint64 answeredTicket = 0;
    int answer = 0;
};

QuestionGate::QuestionGate(UpdateQuestions *target, QObject *context)
    : state(std::make_shared<State>()), target(target), context(context), home(context->thread())
{
}

QuestionGate::~QuestionGate()
{
    close();
}

void QuestionGate::close()
{
    Q_ASSERT(QThread::currentThread() == home);
    QMutexLocker lock(&state->mutex);
    state->closed = true;
    state->answered.wakeAll();
}

QuestionGate::Answer QuestionGate::askAbortRetryIgnore(const QString &text)
{
    return static_cast<Answer>(put(
        [text](UpdateQuestions *questions) {
            return static_cast<int>(questions->askAbortRetryIgnore(text));
        },
        static_cast<int>(Answer::Abort)));
}

bool QuestionGate::askYesNo(const QString &text)
{
    return put([text](UpdateQuestions *questions) { return questions->askYesNo(text) ? 1 : 0; },
               0) != 0;
}

int QuestionGate::put(const std::function<int(UpdateQuestions *)> &question, int closedAnswer)
{
    // Asked on the context's own thread, waiting would wait for itself.
    if (QThread::currentThread() == home) {
        {
            QMutexLocker lock(&state->mutex);
            if (state->closed)
                return closedAnswer;
        }
        return question(target);
    }
    const std::shared_ptr<State> shared = state;
    QMutexLocker lock(&shared->mutex);
    if (shared->closed)
        return closedAnswer;
    const quint64 ticket = ++shared->asked;
    // Copied to locals because the queued call must not capture this: it may run after the gate is
    // destroyed.
    UpdateQuestions *questions = target;
    QThread *answering = home;
    QMetaObject::invokeMethod(
        context,
        [shared, questions, ticket, question, answering] {
            Q_ASSERT(QThread::currentThread() == answering);
            Q_UNUSED(answering);
            {
                QMutexLocker check(&shared->mutex);
                // No wake is needed on this way out, as close() has already woken the worker.
                if (shared->closed)
                    return;
            }
            // Unlocked: a person may take minutes, in a nested event loop in
            // which the gate may even be closed.
            const int answer = question(questions);
            QMutexLocker done(&shared->mutex);
            // After close() the worker leaves with closedAnswer, so an answer that comes later is
            // dropped.
            if (!shared->closed && shared->asked == ticket) {
                shared->answer = answer;
                shared->answeredTicket = ticket;
            }
            shared->answered.wakeAll();
        },
        Qt::QueuedConnection);
    // wait() gives up the mutex while it sleeps, which lets the queued call take it; the loop
    // checks again after a wakeup that brought no answer to this ticket.
    while (!shared->closed && shared->answeredTicket != ticket)
        shared->answered.wait(&shared->mutex);
    return shared->closed ? closedAnswer : shared->answer;
}

#pragma once

#include <QObject>
#include <QString>

// The questions an update puts to whoever drives it: the window answers them
// with boxes, an unattended run by itself.
class UpdateQuestions
{
    Q_GADGET

public:
    enum class Answer {
        Abort,
        Retry,
        Ignore,
    };
    Q_ENUM(Answer)

    virtual ~UpdateQuestions() = default;

    // An installation step failed (text says which and why): stop, try the
    // step again, or pass over it.
    virtual Answer askAbortRetryIgnore(const QString &text) = 0;
    // A yes-or-no question whose safe answer is no; true for yes.
    virtual bool askYesNo(const QString &text) = 0;
};

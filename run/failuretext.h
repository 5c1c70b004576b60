#pragma once

#include "run/runfailure.h"

#include <QCoreApplication>
#include <QString>

// Turns every reason a run stops into one short sentence for people, in
// their language, with what to do next. The window's box and status line and
// the unattended run's standard error show the same sentence.
class FailureText
{
    Q_DECLARE_TR_FUNCTIONS(FailureText)

public:
    // version: the version the run was for.
    static QString sentence(const RunFailure &failure, int version);
    // A key as the texts show it: its start only, so that a long line stays
    // readable and a key pasted by mistake is not printed whole.
    static QString shortKey(const QString &key);
};

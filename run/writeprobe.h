#pragma once

#include <QCoreApplication>
#include <QString>

// Whether a directory takes new files, tried with a file created there and
// removed again: the mode bits and access() say nothing of read-only mounts
// and access lists, and an update that cannot write should stop before it
// downloads anything.
class WriteProbe
{
    Q_DECLARE_TR_FUNCTIONS(WriteProbe)

public:
    // True when the directory took the probe file; otherwise error (may be
    // null) is the system's text for why not.
    static bool tryDirectory(const QString &directory, QString *error);
    // What people are told when a directory of the installation refuses it.
    static QString refusalText(const QString &directory, const QString &error);
};

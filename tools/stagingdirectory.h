#pragma once

#include "core/filedescriptor.h"

#include <QString>
#include <QStringList>

// The directory a version is built in, below the output directory under a
// name no updater asks for. It holds an flock on itself while its run lives,
// so that a later run can tell the leftovers of a killed one from the work of
// one still going, and it is removed again unless it was moved into place.
class StagingDirectory
{
public:
    StagingDirectory() = default;
    ~StagingDirectory();
    StagingDirectory(const StagingDirectory &) = delete;
    StagingDirectory &operator=(const StagingDirectory &) = delete;

    // Removes what killed runs left in `out`; returns the names removed.
    static QStringList removeLeftovers(const QString &out);

    bool create(const QString &out, QString *error);
    const QString &path() const { return directory; }

    // Puts the finished version at `target` in one step: a rename when
    // nothing is there, otherwise an exchange with the old version, which is
    // removed afterwards. `note` tells of an old version that stayed behind.
    bool moveTo(const QString &target, QString *error, QString *note);

private:
    QString directory;
    FileDescriptor lock;
};

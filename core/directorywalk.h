#pragma once

#include "core/filedescriptor.h"

#include <QByteArray>
#include <QString>

// Opens a directory below another one component by component, never
// following a symbolic link on the way, so that a link planted inside a tree
// of the updater's own (the download) cannot lead a read or a removal
// elsewhere. The starting directory itself is taken as it is. It also tells
// whether every directory on the way, the starting one included, is the
// user's alone: owned by them and writable by nobody else.
class DirectoryWalk
{
public:
    // False where a component is missing, a link (errno ELOOP), not a
    // directory, or ".." (EACCES); errno tells which, and stopDirectory()
    // with stopName() name the component, for its removal.
    bool open(const QString &root, const QString &relative);
    // The same from a directory open as `root` (not taken over).
    bool open(int root, const QString &relative);

    // The directory reached: the one asked for after a successful open().
    int directory() const { return current.get(); }
    // After a failed open(): the directory the walk stopped in (-1 when the
    // start could not be opened) and the component it could not enter.
    int stopDirectory() const { return current.get(); }
    const QByteArray &stopName() const { return failedName; }
    // Nobody but the user can have changed the names on the way.
    bool isPrivate() const { return privateSoFar; }

    // Owned by the effective user, and neither group nor others may write.
    static bool isOwnAlone(int descriptor);

private:
    bool walk(const QString &relative);

    FileDescriptor current;
    QByteArray failedName;
    bool privateSoFar = true;
};

#pragma once

#include "core/filedescriptor.h"

#include <QByteArray>
#include <QString>

// A directory held open while consecutive entries in it are handled, so that
// each call on one of its files (the *at() family) looks up that name alone
// instead of walking the whole path again. Where the directory cannot be
// opened the calls take whole paths.
class OpenedDirectory
{
public:
    // Opens `path` unless it is the directory held already.
    void hold(const QString &path);
    // Opens `relative` below `root` without following a symbolic link in any
    // of its components (`root` itself is taken as it is). False, holding
    // nothing, where a component is a link, not a directory, or "..": errno
    // tells which.
    bool holdBelow(const QString &root, const QString &relative);
    // After holdBelow(): nobody but the user can have changed the names from
    // `root` down (see DirectoryWalk::isPrivate()).
    bool isPrivateBelow() const { return belowPrivate; }
    bool holds(const QString &path) const { return held && heldPath == path; }
    // After hold(): the directory is not there (or not one), so no name in
    // it can be either.
    bool isMissing() const { return held && !fd.isValid() && missing; }
    void release();

    // The directory argument of an *at() call: the descriptor, or AT_FDCWD.
    int at() const;
    // The name argument for `name` in the directory given to hold().
    QByteArray name(const QString &name) const;

private:
    QString heldPath;
    FileDescriptor fd;
    bool held = false;
    bool belowPrivate = false;
    bool missing = false;
};

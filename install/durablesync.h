#pragma once

#include "core/filedescriptor.h"

#include <QString>
#include <QStringList>

#include <functional>

// Makes what the install wrote durable and says when it could not: a failed
// sync is a failed batch, never a silent one. Where the file system cannot
// be synced as a whole, each file or directory the caller names is fsynced
// instead.
class DurableSync
{
public:
    // Holds the installation's root from now on. syncfs reports a write-back
    // error to a descriptor opened before any sync saw it: opened before the
    // install writes, and before a background sync could take the report.
    void open(const QString &root);
    void close();

    // 0, or the errno of the call that failed, with *failedPath the file or
    // directory it was about. `fallback` is asked only where syncfs cannot be
    // used.
    int sync(const std::function<QStringList()> &fallback, QString *failedPath) const;

private:
    QString rootPath;
    FileDescriptor root;
};

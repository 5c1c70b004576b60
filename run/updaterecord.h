#pragma once

#include <QString>

class QThreadPool;

// The record of an interrupted download in "update.ini" (group "current"):
// the version text, the temporary directory and the client type, kept so
// that the next start resumes there or removes what it left behind.
class UpdateRecord
{
public:
    struct Entry {
        QString version;
        QString type;
        QString dir;
    };

    // rootPath is the installation directory that holds "update.ini".
    explicit UpdateRecord(const QString &rootPath);

    // Name prefix of the temporary directories this updater makes.
    static QString temporaryPrefix();

    // True when a usable record exists; fills entry then (may be null).
    bool read(Entry *entry) const;
    void write(const Entry &entry) const;
    // Removes the group "current" and leaves the others alone.
    void remove() const;

    enum class Removal {
        // The parent directory cannot be entered: nothing was tried.
        NotTried,
        Removed,
        Failed,
    };

    // Empties a download directory, deletes the "session_" file of its
    // version and removes the emptied directory through its parent. The
    // directories of the tree are emptied side by side on workers; it waits
    // for them, so it must not run on that pool itself.
    Removal discardDownload(const QString &version, const QString &dir, QThreadPool *workers) const;

private:
    QString filePath(const QString &name) const;

    QString rootPath;
};

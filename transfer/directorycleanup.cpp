#include "transfer/directorycleanup.h"

#include <QDir>
#include <QStringList>

void removeFilesIn(const QString &path)
{
    // Symbolic links are never listed: neither they nor anything they point
    // to may be touched, so they and the directories above them stay.
    QDir dir(path);
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System |
                                                QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                            QDir::Unsorted);
    for (const QString &name : files)
        dir.remove(name);
}

void cleanupDirectory(QString path)
{
    removeFilesIn(path);
    QDir dir(path);

    const QStringList dirs = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::System |
                                               QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                           QDir::Unsorted);
    for (const QString &name : dirs) {
        cleanupDirectory(dir.filePath(name));
        dir.rmdir(name);
    }
}

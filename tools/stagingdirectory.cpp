#include "tools/stagingdirectory.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char namePrefix[] = ".kvl-publish-";
constexpr int createAttempts = 10;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

#ifdef KVL_PUBLISH_KILL_POINTS
// Lets a test stop the run the hard way at one step of moving into place.
// Only the tests' own build of kvl-publish has it: a shipped program takes
// no orders of this kind from its environment.
void killPoint(const char *step)
{
    const char *wanted = std::getenv("KVL_PUBLISH_TEST_KILL_AT");
    if (wanted && std::strcmp(wanted, step) == 0)
        ::raise(SIGKILL);
}
#else
void killPoint(const char *) {}
#endif

bool sameInode(int fd, const QByteArray &path)
{
    struct stat opened = {};
    struct stat named = {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens the directory and takes its lock without waiting; invalid when it is
// no directory or a live run holds it.
bool lockIdle(const QByteArray &path, FileDescriptor *fd)
{
    fd->reset(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd->isValid() &&
        (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || !sameInode(fd->get(), path)))
        fd->reset();
    return fd->isValid();
}

struct DirCloser {
    void operator()(DIR *listing) const { ::closedir(listing); }
};

} // namespace

StagingDirectory::~StagingDirectory()
{
    if (!directory.isEmpty())
        QDir(directory).removeRecursively();
}

QStringList StagingDirectory::removeLeftovers(const QString &out)
{
    QStringList removed;
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(QFile::encodeName(out).constData()));
    if (!listing)
        return removed;
    QList<QByteArray> names;
    while (const dirent *item = ::readdir(listing.get())) {
        if (std::strncmp(item->d_name, namePrefix, sizeof namePrefix - 1) == 0)
            names.append(QByteArray(item->d_name));
    }
    for (const QByteArray &name : std::as_const(names)) {
        const QByteArray path = QFile::encodeName(out) + '/' + name;
        // Held while it is removed, so that no other run takes it for its own.
        FileDescriptor held;
        if (lockIdle(path, &held) && QDir(QFile::decodeName(path)).removeRecursively())
            removed.append(QFile::decodeName(name));
    }
    return removed;
}

bool StagingDirectory::create(const QString &out, QString *error)
{
    for (int attempt = 0; attempt < createAttempts; ++attempt) {
        QByteArray name = QFile::encodeName(out) + '/' + namePrefix + "XXXXXX";
        if (!::mkdtemp(name.data())) {
            *error = QStringLiteral("cannot create a working directory in %1: %2")
                         .arg(out, systemReason(errno));
            return false;
        }
        lock.reset(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Waits out another run that took the new directory for a leftover
        // in the moment before the lock; it is gone then, and a new one is made.
        if (lock.isValid() && ::flock(lock.get(), LOCK_EX) == 0 && sameInode(lock.get(), name)) {
            ::fchmod(lock.get(), 0755);
            directory = QFile::decodeName(name);
            return true;
        }
        lock.reset();
    }
    *error = QStringLiteral("cannot create a working directory in %1").arg(out);
    return false;
}

bool StagingDirectory::moveTo(const QString &target, QString *error, QString *note)
{
    const QByteArray from = QFile::encodeName(directory);
    const QByteArray to = QFile::encodeName(target);
    killPoint("swap");
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        directory.clear();
        return true;
    }
    if (errno != EEXIST) {
        *error = QStringLiteral("cannot move the new version into %1: %2")
                     .arg(target, systemReason(errno));
        return false;
    }
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) != 0) {
        *error = QStringLiteral("cannot swap the new version with the old one in %1: %2")
                     .arg(target, systemReason(errno));
        return false;
    }
    killPoint("swapped");
    // The working name now holds the old version; a run that finds it
    // unlocked after a crash removes it.
    const QString old = directory;
    directory.clear();
    FileDescriptor held;
    if (lockIdle(from, &held) && !QDir(old).removeRecursively())
        *note = QStringLiteral("could not remove the replaced version in %1").arg(old);
    return true;
}

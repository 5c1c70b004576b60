/*
 * Tests a directory by exclusively creating, closing and unlinking an empty file in it, moving to
 * the next numbered name only while the last one is taken.
 */
#include "run/writeprobe.h"

#include "core/filedescriptor.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// A name a crashed probe left, or anyone else's file, is never touched.
constexpr int probeCandidates = 100;
} // namespace

bool WriteProbe::tryDirectory(const QString &directory, QString *error)
{
    const QString base =
        QDir(directory).absoluteFilePath(QStringLiteral(".update-probe-%1-").arg(::getpid()));
    // Starting at EEXIST lets the first round run. Any other errno, such as EROFS, ends the loop
    // at once; 100 taken names leave EEXIST as the reported reason.
    int failure = EEXIST;
    for (int n = 0; n < probeCandidates && failure == EEXIST; ++n) {
        const QByteArray path = QFile::encodeName(base + QString::number(n));
        FileDescriptor file(
            ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.isValid()) {
            file.reset();
            ::unlink(path.constData());
            return true;
        }
        failure = errno;
    }
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(failure));
    return false;
}

QString WriteProbe::refusalText(const QString &directory, const QString &error)
{
    return tr("Cannot write to the installation directory %1: %2")
        .arg(QDir::toNativeSeparators(directory), error);
}

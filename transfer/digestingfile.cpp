#include "transfer/digestingfile.h"

#include "transfer/resumevalidator.h"
#include "transfer/writebehind.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

DigestingFile::DigestingFile(const QString &name) : QFile(name), name(name) {}

DigestingFile::~DigestingFile()
{
    // Before QFile closes the descriptor that the worker writes into; a
    // created file has none of QFile's, and close() says so.
    if (created)
        close();
    else if (worker)
        worker->drop();
}

bool DigestingFile::open(OpenMode mode)
{
    if (mode & WriteOnly) {
        // Never written through a link planted under the file's name.
        int flags = O_CLOEXEC | O_NOFOLLOW | O_CREAT;
        flags |= (mode & ReadOnly) ? O_RDWR : O_WRONLY;
        if (mode & Truncate)
            flags |= O_TRUNC;
        if (mode & Append)
            flags |= O_APPEND;
        const int fd = ::open(QFile::encodeName(fileName()).constData(), flags, 0666);
        if (fd < 0) {
            setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Unbuffered: a failing write (a full disk) shows at once, with the
        // system's reason, instead of in a later flush.
        if (!QFile::open(fd, mode | Unbuffered, AutoCloseHandle)) {
            ::close(fd);
            return false;
        }
    } else if (!QFile::open(mode)) {
        return false;
    }
    contiguous = digest.isValid() && digest.length() == 0 && size() == 0 && pos() == 0;
    return true;
}

void DigestingFile::close()
{
    if (worker) {
        worker->drop();
        worker = nullptr;
    }
    if (created) {
        created = false;
        QIODevice::close();
        return;
    }
    QFile::close();
}

void DigestingFile::createBehind(WriteBehind *writer)
{
    if (isOpen() || !writer)
        return;
    // Open as a device only: the descriptor is the worker's.
    QIODevice::open(WriteOnly | Truncate | Unbuffered);
    created = true;
    contiguous = false;
    worker = writer;
    worker->beginCreate(name);
}

QString DigestingFile::creationError()
{
    if (!created || !worker)
        return QString();
    switch (worker->createFailure()) {
    case WriteBehind::CreateFailure::Directory:
        return QStringLiteral("failed creating subdirectory: ") +
               name.left(qMax(0, name.lastIndexOf(QLatin1Char('/'))));
    case WriteBehind::CreateFailure::File:
        return QStringLiteral("failed creating %1").arg(name);
    case WriteBehind::CreateFailure::None:
        break;
    }
    return QString();
}

qint64 DigestingFile::size() const
{
    return created ? (worker ? worker->written() : 0) : QFile::size();
}

void DigestingFile::resumeBehind(WriteBehind *writer, qint64 existing)
{
    if (!isOpen() || !writer)
        return;
    flush();
    contiguous = false;
    worker = writer;
    worker->begin(handle(), existing);
}

bool DigestingFile::openSegment(WriteBehind *writer, qint64 offset)
{
    if (isOpen() || !writer || !open(ReadWrite))
        return false;
    if (::lseek(handle(), offset, SEEK_SET) != offset) {
        setErrorString(qt_error_string(errno));
        QFile::close();
        return false;
    }
    contiguous = false;
    worker = writer;
    worker->begin(handle(), 0);
    worker->setSyncAtEnd();
    return true;
}

qint64 DigestingFile::syncedBytes() const
{
    return worker ? worker->synced() : 0;
}

qint64 DigestingFile::writtenBytes() const
{
    return worker ? worker->written() : 0;
}

void DigestingFile::startOver()
{
    if (created || !worker || !isOpen())
        return;
    // No longer reading the old bytes; appending, the writes then start at 0.
    worker->drop();
    if (::ftruncate(handle(), 0) != 0) {
        startOverError = errno;
        return;
    }
    worker->begin(handle(), 0);
}

void DigestingFile::storeValidator(const QByteArray &validator)
{
    if (created && worker)
        worker->storeValidator(validator);
    else if (isOpen())
        ResumeValidator::store(handle(), validator);
}

bool DigestingFile::isBacklogged() const
{
    return worker && worker->isFull();
}

bool DigestingFile::writesDoneOrWake()
{
    return !worker || worker->isDoneOrWake();
}

bool DigestingFile::finishWrites()
{
    if (!worker)
        return true;
    const int failure = worker->finish();
    if (failure == 0)
        return true;
    setErrorString(qt_error_string(failure));
    return false;
}

QString DigestingFile::contentMD5(qint64 length)
{
    if (worker) {
        if (worker->finish() != 0 || worker->written() != length)
            return QString();
        return worker->result();
    }
    if (!contiguous || digest.length() != length)
        return QString();
    contiguous = false;
    return digest.result();
}

qint64 DigestingFile::writeData(const char *data, qint64 length)
{
    if (startOverError != 0) {
        setErrorString(qt_error_string(startOverError));
        return -1;
    }
    if (worker) {
        if (!worker->push(data, length)) {
            setErrorString(qt_error_string(worker->errorNumber()));
            return -1;
        }
        return length;
    }
    // pos() is where this write lands; anything but the end of what was
    // digested leaves a gap or overwrites.
    const bool inOrder = contiguous && pos() == digest.length();
    errno = 0;
    const qint64 written = QFile::writeData(data, length);
    if (written != length && errno != 0) {
        // Opened from a descriptor, QFile knows no better than "Unknown error".
        setErrorString(qt_error_string(errno));
    }
    if (!inOrder) {
        contiguous = false;
    } else if (written > 0) {
        digest.addData(data, written);
        contiguous = digest.isValid();
    }
    return written;
}

#include "transfer/resumevalidator.h"

#include <QFile>

#include <cerrno>
#include <sys/xattr.h>

namespace
{
const char attributeName[] = "user.kvl.etag";
// Longer than any ETag or date a server sends: not a validator.
constexpr int maxLength = 1024;

// It goes into a request header: a control character would end it.
bool isHeaderText(const QByteArray &value)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}
} // namespace

namespace ResumeValidator
{
QByteArray read(const QString &path)
{
    QByteArray value(maxLength, Qt::Uninitialized);
    const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), attributeName, value.data(),
                                  static_cast<size_t>(value.size()));
    if (n <= 0)
        return QByteArray();
    value.truncate(n);
    return isHeaderText(value) ? value : QByteArray();
}

bool store(int fd, const QByteArray &validator)
{
    if (validator.isEmpty() || validator.size() > maxLength || !isHeaderText(validator))
        return ::fremovexattr(fd, attributeName) == 0 || errno == ENODATA;
    return ::fsetxattr(fd, attributeName, validator.constData(),
                       static_cast<size_t>(validator.size()), 0) == 0;
}

void remove(const QString &path)
{
    ::lremovexattr(QFile::encodeName(path).constData(), attributeName);
}
} // namespace ResumeValidator

#include "core/freespace.h"

#include "core/sizeformat.h"

#include <QDir>
#include <QFile>

#include <limits>
#include <sys/statvfs.h>

bool freeSpaceOf(const QString &path, quint64 *bytes)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    const quint64 blocks = info.f_bavail;
    const quint64 size = info.f_frsize ? info.f_frsize : info.f_bsize;
    *bytes = size != 0 && blocks > std::numeric_limits<quint64>::max() / size
                 ? std::numeric_limits<quint64>::max()
                 : blocks * size;
    return true;
}

QString checkFreeSpace(const QString &directory, quint64 needed)
{
    quint64 available = 0;
    if (!freeSpaceOf(directory, &available) || needed <= available)
        return QString();
    return QStringLiteral("Not enough free space in %1: %2 needed, %3 free")
        .arg(QDir::toNativeSeparators(directory), SizeFormat::binary(needed),
             SizeFormat::binary(available));
}

quint64 addSaturating(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

#include "core/freespace.h"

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

QString humanSize(quint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    const int decimals = value < 10.0 ? 2 : (value < 100.0 ? 1 : 0);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

QString checkFreeSpace(const QString &directory, quint64 needed)
{
    quint64 available = 0;
    if (!freeSpaceOf(directory, &available) || needed <= available)
        return QString();
    return QStringLiteral("Not enough free space in %1: %2 needed, %3 free")
        .arg(QDir::toNativeSeparators(directory), humanSize(needed), humanSize(available));
}

quint64 addSaturating(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

/*
 * Turns byte counts into display text: binary() scales by hand and ignores the locale, while the
 * other methods leave the number's form to QLocale.
 */
#include "core/sizeformat.h"

#include <QLocale>

QString SizeFormat::binary(quint64 bytes)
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
    // Keeps about three significant digits: 13107200 bytes are divided twice to 12.5, which is
    // below 100 and gives "12.5 MiB".
    const int decimals = value < 10.0 ? 2 : (value < 100.0 ? 1 : 0);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

QString SizeFormat::decimal(quint64 bytes)
{
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
}

QString SizeFormat::kilobytes(quint64 bytes)
{
    return tr("%1 KB").arg(QLocale().toString(bytes / 1000));
}

QString SizeFormat::kilobytesPerSecond(quint64 bytesPerSecond)
{
    return tr("%1 KB/s").arg(QLocale().toString(bytesPerSecond / 1000));
}

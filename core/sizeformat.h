#pragma once

#include <QCoreApplication>
#include <QString>

// Sizes and speeds for people, in the one style each place has always shown:
// - binary: messages and log lines (free space, progress lines), in units of
//   1024 and the C locale, so that a log reads the same everywhere: "512
//   bytes", "1.50 KiB", "12.5 MiB", "954 GiB";
// - decimal: the status line, in SI units (1000) with one decimal and the
//   system locale: "1.5 MB", "1,5 MB" in German;
// - kilobytes: the window's counters, whole kilobytes (1000 bytes, cut off)
//   grouped as the system locale writes numbers: "641.488 KB" in German.
class SizeFormat
{
    Q_DECLARE_TR_FUNCTIONS(SizeFormat)

public:
    static QString binary(quint64 bytes);
    static QString decimal(quint64 bytes);
    static QString kilobytes(quint64 bytes);
    static QString kilobytesPerSecond(quint64 bytesPerSecond);
};

/*
 * Tests the texts made from byte counts: a binary form that ignores the default locale, and
 * decimal forms that follow it. Each test sets the default locale, makes its texts and puts the
 * old locale back before comparing, since a failed comparison returns at once and would leave the
 * changed locale to later rows.
 */
#include "core/sizeformat.h"

#include <QLocale>
#include <QtTest>

#include <limits>

class TestSizeFormat : public QObject
{
    Q_OBJECT

private slots:
    void binaryUnitsAndDecimals_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("below one KiB") << quint64(1023) << "1023 bytes";
        QTest::newRow("one KiB") << quint64(1024) << "1.00 KiB";
        // Three digits are shown: two decimals below ten, one from ten and none from a hundred.
        QTest::newRow("ten: one decimal") << quint64(10 * 1024) << "10.0 KiB";
        QTest::newRow("hundred: none") << quint64(100 * 1024) << "100 KiB";
        QTest::newRow("next unit") << quint64(1536) * 1024 * 1024 << "1.50 GiB";
        // 2^64 - 1 bytes is just under 16 EiB, so rounding gives 16.0 and no larger unit is
        // needed.
        QTest::newRow("largest stays in EiB") << std::numeric_limits<quint64>::max() << "16.0 EiB";
    }
    // Log lines read the same whatever the locale.
    void binaryUnitsAndDecimals()
    {
        QFETCH(quint64, bytes);
        QFETCH(QString, shown);
        const QLocale before;
        // German writes a decimal comma, so "1.00 KiB" can only come out if the default locale is
        // ignored.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QString text = SizeFormat::binary(bytes);
        QLocale::setDefault(before);
        QCOMPARE(text, shown);
    }

    void localeFormatsFollowTheLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("decimal");
        QTest::addColumn<QString>("kilobytes");
        QTest::addColumn<QString>("speed");
        QTest::newRow("C") << "C"
                           << "1.5 MB"
                           << "1234567 KB"
                           << "999 KB/s";
        QTest::newRow("de_DE") << "de_DE"
                               << "1,5 MB"
                               << "1.234.567 KB"
                               << "999 KB/s";
    }
    // The status line in SI units, the window's counters in whole (cut off)
    // kilobytes.
    void localeFormatsFollowTheLocale()
    {
        QFETCH(QString, locale);
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        const QString decimal = SizeFormat::decimal(1500000);
        // The last 999 bytes are cut off; rounding would give 1234568. The speed below likewise
        // stays at 999 and does not become 1000.
        const QString kilobytes = SizeFormat::kilobytes(1234567999);
        const QString speed = SizeFormat::kilobytesPerSecond(999999);
        QLocale::setDefault(before);
        QTEST(decimal, "decimal");
        QTEST(kilobytes, "kilobytes");
        QTEST(speed, "speed");
    }
};

QTEST_GUILESS_MAIN(TestSizeFormat)
#include "tst_sizeformat.moc"

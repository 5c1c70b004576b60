/*
 * Checks the figures behind a download's progress lines and their wording, without a network or a
 * real clock. RateMeter is fed hand-made times in milliseconds and running byte totals, so most
 * results can be compared exactly. ProgressLines is tested through data rows, first for when a
 * line is due, then for its text. The samples in the rate test build on one another, so their
 * order matters.
 */
#include "run/progresslines.h"
#include "run/ratemeter.h"

#include <QTest>

class TestProgressLines : public QObject
{
    Q_OBJECT

private slots:
    void rateOverTheLastSeconds();
    void linesDue_data();
    void linesDue();
    void lineText_data();
    void lineText();
};

void TestProgressLines::rateOverTheLastSeconds()
{
    RateMeter rate(5000);
    QCOMPARE(rate.bytesPerSecond(), 0.0);
    // With no rate there is no estimate, and -1 stands for that.
    QCOMPARE(rate.secondsLeft(100), qint64(-1));
    // 1 MB/s for 10 s ...
    for (qint64 s = 0; s <= 10; ++s)
        rate.sample(s * 1000, quint64(s) * 1000000);
    QCOMPARE(rate.bytesPerSecond(), 1000000.0);
    QCOMPARE(rate.secondsLeft(5000000), qint64(5));
    QCOMPARE(rate.idleMs(10000), qint64(0));
    // ... then a pause: the rate falls within the window instead of staying
    // at the mean since the start, and the stand-still is measured.
    rate.sample(13000, 10000000);
    QCOMPARE(rate.idleMs(13000), qint64(3000));
    // The window now reaches back to 8000 ms, when the count was 8,000,000: 2,000,000 bytes in 5 s
    // is 400,000 a second. The mean since the start would be about 769,000.
    QVERIFY(rate.bytesPerSecond() < 500000.0);
    rate.sample(16000, 10000000);
    QCOMPARE(rate.bytesPerSecond(), 0.0);
    QCOMPARE(rate.secondsLeft(1), qint64(-1));
    // A count that starts over is a new one.
    rate.sample(17000, 10);
    // The count fell from 10,000,000 to 10. Subtracting across that drop in unsigned numbers would
    // wrap to a huge speed; one sample after the restart gives no speed yet.
    QCOMPARE(rate.bytesPerSecond(), 0.0);
    // A part on disk joining the amount is no speed: 1 MB/s stays 1 MB/s.
    rate.sample(18000, 1000010);
    rate.discount(50000000);
    // The count grows by 51,000,000 in this second, of which 50,000,000 were discounted, leaving
    // 1,000,000.
    rate.sample(19000, 52000010);
    QCOMPARE(rate.bytesPerSecond(), 1000000.0);
    // Samples every millisecond, as chunks arrive, measure the same.
    RateMeter dense(5000);
    // Grows by 1000 bytes per millisecond up to 10,000,000 at 10 s, then stands still for 10 s,
    // longer than the window, so the rate must be zero.
    for (qint64 ms = 0; ms <= 20000; ++ms)
        dense.sample(ms, quint64(ms) * (ms < 10000 ? 1000 : 0) + (ms >= 10000 ? 10000000 : 0));
    QCOMPARE(dense.bytesPerSecond(), 0.0);
    for (qint64 ms = 20001; ms <= 30000; ++ms)
        dense.sample(ms, 10000000 + quint64(ms - 20000) * 2000);
    // 2000 bytes per millisecond is 2,000,000 a second; the tolerance of 2.5% leaves room for how
    // dense samples are kept.
    QVERIFY(qAbs(dense.bytesPerSecond() - 2000000.0) < 50000.0);
}

void TestProgressLines::linesDue_data()
{
    QTest::addColumn<qint64>("since");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("due");
    // Each pair of rows sits on both sides of a limit: 5 s while bytes arrive, 30 s while they do
    // not, the limit itself counting as due.
    QTest::newRow("flowing, too soon") << qint64(4999) << true << false;
    QTest::newRow("flowing, 5 s") << qint64(5000) << true << true;
    QTest::newRow("still, 29 s") << qint64(29999) << false << false;
    QTest::newRow("still, 30 s") << qint64(30000) << false << true;
}

void TestProgressLines::linesDue()
{
    QFETCH(qint64, since);
    QFETCH(bool, moved);
    QFETCH(bool, due);
    QCOMPARE(ProgressLines::isDue(since, moved), due);
}

void TestProgressLines::lineText_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("text");
    const quint64 gib = quint64(1) << 30;
    // 1.25 of 4 GiB is 31.25%, shown as 31%. The 185 s left are 3 min 5 s, rounded up to 4 min.
    QTest::newRow("download") << quint64(gib + gib / 4) << 4 * gib << 12.5 * 1048576 << qint64(185)
                              << 12
                              << "Downloading: 1.25 GiB of 4.00 GiB (31%), 12.5 MiB/s, about 4 min "
                                 "left, 12 of 40 files";
    // A time left of -1 drops that part of the line, while the zero rate is still shown.
    QTest::newRow("stalled")
        << quint64(512) << quint64(2048) << 0.0 << qint64(-1) << 0
        << "Downloading: 512 bytes of 2.00 KiB (25%), 0 bytes/s, 0 of 40 files";
    // 1e9 / 1048576 is about 953.7, shown without decimals as 954.
    QTest::newRow("seconds") << quint64(0) << gib << 1e9 << qint64(2) << 3
                             << "Downloading: 0 bytes of 1.00 GiB (0%), 954 MiB/s, about 2 s left, "
                                "3 of 40 files";
    // 10861 s is 3 h 1 min 1 s, and the odd second rounds up to 2 min. A file count of -1 drops
    // the files part.
    QTest::newRow("hours") << quint64(1) << gib << 1.0 << qint64(3 * 3600 + 61) << -1
                           << "Downloading: 1 bytes of 1.00 GiB (0%), 1 bytes/s, about 3 h 2 min "
                              "left";
}

void TestProgressLines::lineText()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(double, rate);
    QFETCH(qint64, left);
    QFETCH(int, files);
    QFETCH(QString, text);
    QCOMPARE(ProgressLines::format(QStringLiteral("Downloading"), done, total, rate, left, files,
                                   files < 0 ? -1 : 40),
             text);
}

QTEST_GUILESS_MAIN(TestProgressLines)
#include "tst_progresslines.moc"

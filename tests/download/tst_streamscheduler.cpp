// The scheduler's choice of mirrors, on its own: which mirror each stream is
// bound to at the start and after a failure, over tables of mirror states.

#include "download/markedfilelist.h"
#include "download/streamscheduler.h"
#include "tests/fixtures/fixturesupport.h"

#include <QTest>

using Plan = QVector<int>;
using Failed = QVector<bool>;

// Checks three levels of mirror choice: the static planning of idle streams, a live scheduler
// whose streams are bound and moved, and the pool's record of failures and deliveries. A slot
// ending in _data fills a table, and Qt Test runs the slot of the same name once per row, reading
// the columns back with QFETCH. Mirrors are indices into a list, and -1 stands for none
// throughout. Scheduler and pool are local to the functions that use them, so no mirror state
// passes from one test or row to the next.
class TestStreamScheduler : public QObject
{
    Q_OBJECT

private slots:
    void planSkipsFailedMirrors_data();
    void planSkipsFailedMirrors();
    void bindingsAndMovesGoToHealthyMirrors();
    void nextFileGoesWhereItFinishesFirst_data();
    void nextFileGoesWhereItFinishesFirst();
    void failingMirrorComesBackOnDelivery();
};

// In the expected plan, -1 means nothing to bind: the stream already has a mirror, or no healthy
// one is left.
void TestStreamScheduler::planSkipsFailedMirrors_data()
{
    QTest::addColumn<Plan>("bound"); // the mirror of each stream, -1 for none
    QTest::addColumn<Failed>("failed");
    QTest::addColumn<Plan>("expected");
    const bool x = true;  // failed
    const bool o = false; // healthy
    QTest::newRow("all healthy: in turn")
        << Plan{0, -1, -1, -1, -1} << Failed{o, o, o} << Plan{-1, 0, 1, 2, 0};
    QTest::newRow("first and second dead")
        << Plan{2, -1, -1, -1} << Failed{x, x, o} << Plan{-1, 2, 2, 2};
    // Mirrors 0 and 2 are healthy, so the four idle streams get 0, 2, 0, 2. Stream 0 keeps its
    // place although its mirror 1 has failed: planning fills idle streams and moves no bound one.
    QTest::newRow("dead between healthy ones")
        << Plan{1, -1, -1, -1, -1} << Failed{o, x, o, x} << Plan{-1, 0, 2, 0, 2};
    QTest::newRow("the last one healthy")
        << Plan{3, -1, -1} << Failed{x, x, x, o} << Plan{-1, 3, 3};
    QTest::newRow("streams already bound stay")
        << Plan{-1, 1, -1, 0} << Failed{o, o} << Plan{0, -1, 1, -1};
    QTest::newRow("every mirror failed") << Plan{-1, -1} << Failed{x, x} << Plan{-1, -1};
    QTest::newRow("no mirrors") << Plan{-1} << Failed{} << Plan{-1};
}

void TestStreamScheduler::planSkipsFailedMirrors()
{
    QFETCH(Plan, bound);
    QFETCH(Failed, failed);
    QFETCH(Plan, expected);
    const Plan plan = StreamScheduler::planBindings(bound, failed);
    QCOMPARE(plan, expected);
    // Holds for each row whatever its expected column says; the test for m < 0 comes first so that
    // -1 never indexes the list.
    for (int m : plan)
        QVERIFY(m < 0 || !failed[m]);
}

void TestStreamScheduler::bindingsAndMovesGoToHealthyMirrors()
{
    // Closed ports: the streams try to connect, and nothing answers while
    // the test runs without an event loop.
    QVector<SessionSettings::Mirror> mirrors;
    for (int i = 0; i < 5; ++i)
        mirrors.append(
            {QString("m%1").arg(i), QString("http://127.0.0.1:%1/12").arg(findFreePort()), 5, 15});
    // Declared before the scheduler, which gets its address, and so destroyed after it.
    MarkedFileList files;
    StreamScheduler scheduler;
    scheduler.setFileList(&files);
    scheduler.setStreamSettings(QDir::tempPath(), QString(), TransferSettings(), 0);
    scheduler.setMirrors(mirrors);
    scheduler.createSlots(8);
    for (int m : {0, 1, 3})
        scheduler.markMirrorFailed(m);
    int created = 0;
    connect(&scheduler, &StreamScheduler::streamCreated, this, [&created] { ++created; });

    QVERIFY(scheduler.bind(0, 4).isEmpty());
    QVERIFY(scheduler.bindIdleStreams().isEmpty());
    // One stream from the explicit bind and seven from filling the idle slots.
    QCOMPARE(created, 8);
    for (int s = 0; s < scheduler.slotCount(); ++s) {
        const int m = scheduler.mirrorOf(s);
        QVERIFY2(m == 2 || m == 4, qPrintable(QString("stream %1 on mirror %2").arg(s).arg(m)));
        QVERIFY(scheduler.streamObject(s) != nullptr);
    }
    // One draw could hit a healthy mirror by chance, so many are made.
    for (int draw = 0; draw < 200; ++draw) {
        const int m = scheduler.drawMirror();
        QVERIFY(m == 2 || m == 4);
    }

    // A stream leaving mirror 2 after an error marks it; only 4 is left.
    int onTwo = 0;
    while (scheduler.mirrorOf(onTwo) != 2)
        ++onTwo;
    // The return value is only the mirror to go to next: the stream stays unbound until
    // bindIdleStreams runs.
    QCOMPARE(scheduler.leaveMirror(onTwo, StreamScheduler::Leave::MirrorFailed), 4);
    QVERIFY(scheduler.isMirrorFailed(2));
    QCOMPARE(scheduler.mirrorOf(onTwo), -1);
    // A lost connection leaves its mirror in the draw.
    int onFour = 0;
    while (scheduler.mirrorOf(onFour) != 4)
        ++onFour;
    // Mirror 4 is both the one left and the only healthy one, so the stream is sent back to it.
    QCOMPARE(scheduler.leaveMirror(onFour, StreamScheduler::Leave::ConnectionLost), 4);
    QVERIFY(!scheduler.isMirrorFailed(4));

    QVERIFY(scheduler.bindIdleStreams().isEmpty());
    QCOMPARE(scheduler.mirrorOf(onTwo), 4);
    QCOMPARE(scheduler.mirrorOf(onFour), 4);

    scheduler.markMirrorFailed(4);
    QCOMPARE(scheduler.drawMirror(), -1);
    QCOMPARE(scheduler.leaveMirror(onTwo, StreamScheduler::Leave::MirrorFailed), -1);
    QVERIFY(scheduler.bindIdleStreams().isEmpty());
    QCOMPARE(scheduler.mirrorOf(onTwo), -1);
    // Marking mirror 4 failed unbinds nobody: onFour still sits on it.
    QVERIFY(scheduler.isAnyStreamBound());
}

using Rates = QVector<double>; // bytes per second per connection, -1 unmeasured

void TestStreamScheduler::nextFileGoesWhereItFinishesFirst_data()
{
    QTest::addColumn<Rates>("rates");
    QTest::addColumn<Failed>("failing");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("expected");
    const bool x = true;
    const bool o = false;
    const double u = -1;
    QTest::newRow("nothing measured: stays") << Rates{u, u, u} << Failed{o, o, o} << 0 << 0;
    QTest::newRow("fast one elsewhere") << Rates{1e6, 5e6, 20e6} << Failed{o, o, o} << 0 << 2;
    QTest::newRow("already on the fastest") << Rates{20e6, 5e6, 1e6} << Failed{o, o, o} << 0 << 0;
    // For the 5,000,000 bytes asked about, 0.50 s against about 0.45 s: too small a gain to leave
    // the current mirror.
    QTest::newRow("not worth a switch") << Rates{10e6, 11e6} << Failed{o, o} << 0 << 0;
    QTest::newRow("the fastest is failing") << Rates{1e6, 20e6, 5e6} << Failed{o, x, o} << 0 << 2;
    QTest::newRow("own mirror failing") << Rates{20e6, 1e6} << Failed{x, o} << 0 << 1;
    // A measured rate of 0 ranks below an unmeasured mirror, which may still deliver.
    QTest::newRow("measured silent") << Rates{0, u} << Failed{o, o} << 0 << 1;
    QTest::newRow("every mirror failing") << Rates{1e6, 2e6} << Failed{x, x} << 0 << -1;
}

void TestStreamScheduler::nextFileGoesWhereItFinishesFirst()
{
    QFETCH(Rates, rates);
    QFETCH(Failed, failing);
    QFETCH(int, current);
    QFETCH(int, expected);
    // Default entries are enough, since no stream is bound here and only their number counts.
    QVector<SessionSettings::Mirror> mirrors(rates.size());
    StreamScheduler scheduler;
    scheduler.setMirrors(mirrors);
    for (int m = 0; m < rates.size(); ++m) {
        // A rate of 0 is recorded as a sample, while -1 leaves the mirror unmeasured.
        if (rates[m] >= 0)
            scheduler.pool().addRateSample(m, static_cast<qint64>(rates[m]), 1000);
        if (failing[m])
            scheduler.pool().markFailing(m);
    }
    QCOMPARE(scheduler.chooseMirror(current, 5000000), expected);
}

void TestStreamScheduler::failingMirrorComesBackOnDelivery()
{
    MirrorPool pool;
    pool.reset(2);
    pool.markFailing(0);
    QVERIFY(!pool.isUsable(0));
    QCOMPARE(pool.healthyCount(), 1);
    // What a transfer still under way delivers makes it healthy again.
    pool.noteDelivery(0, 100);
    QVERIFY(pool.isHealthy(0));
    QVERIFY(pool.othersDeliveredWithin(1, 1000));
    // The only delivery so far is mirror 0's own, which does not count as another's.
    QVERIFY(!pool.othersDeliveredWithin(0, 1000));
    // Given up is for good.
    pool.markGivenUp(1);
    pool.noteDelivery(1, 100);
    QVERIFY(!pool.isUsable(1));
}

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStreamScheduler)
#include "tst_streamscheduler.moc"

// The scheduler's choice of mirrors, on its own: which mirror each stream is
// bound to at the start and after a failure, over tables of mirror states.

#include "download/markedfilelist.h"
#include "download/streamscheduler.h"
#include "tests/fixtures/fixturesupport.h"

#include <QTest>

using Plan = QVector<int>;
using Failed = QVector<bool>;

class TestStreamScheduler : public QObject
{
    Q_OBJECT

private slots:
    void planSkipsFailedMirrors_data();
    void planSkipsFailedMirrors();
    void bindingsAndMovesGoToHealthyMirrors();
};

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
    QCOMPARE(created, 8);
    for (int s = 0; s < scheduler.slotCount(); ++s) {
        const int m = scheduler.mirrorOf(s);
        QVERIFY2(m == 2 || m == 4, qPrintable(QString("stream %1 on mirror %2").arg(s).arg(m)));
        QVERIFY(scheduler.streamObject(s) != nullptr);
    }
    for (int draw = 0; draw < 200; ++draw) {
        const int m = scheduler.drawMirror();
        QVERIFY(m == 2 || m == 4);
    }

    // A stream leaving mirror 2 after an error marks it; only 4 is left.
    int onTwo = 0;
    while (scheduler.mirrorOf(onTwo) != 2)
        ++onTwo;
    QCOMPARE(scheduler.leaveMirror(onTwo, StreamScheduler::Leave::MirrorFailed), 4);
    QVERIFY(scheduler.isMirrorFailed(2));
    QCOMPARE(scheduler.mirrorOf(onTwo), -1);
    // A lost connection leaves its mirror in the draw.
    int onFour = 0;
    while (scheduler.mirrorOf(onFour) != 4)
        ++onFour;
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
    QVERIFY(scheduler.isAnyStreamBound());
}

QTEST_GUILESS_MAIN(TestStreamScheduler)
#include "tst_streamscheduler.moc"

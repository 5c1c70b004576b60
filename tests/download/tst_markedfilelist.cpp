/*
 * Drives a MarkedFileList through sequences of marking operations and compares its marks and its
 * running summaries with written-out expectations. Most cases are rows of a small step language:
 * one function holds the rows, another loads a list of five entries, runs the steps and renders
 * the result as two strings. The remaining tests call the list directly: an empty list, a long
 * random run compared with a full recomputation, and reading further ini files into a list that
 * already has marks. The ini files go to a temporary directory that is renewed before each test
 * function and data row.
 */
#include "download/markedfilelist.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{
using Mark = MarkedFileList::Mark;

// One letter per mark, "-" for none: "RD", "P", "D", "-".
QString marksOf(const MarkedFileList &state)
{
    // Letters are added in the fixed order R, P, D, so an entry with all three marks reads "RPD"
    // and the expected strings must keep that order.
    QStringList out;
    for (int i = 0; i < state.getSize(); ++i) {
        const MarkedFileList::Marks flags = state.marks(i);
        QString marks;
        if (flags & Mark::Ready)
            marks += QLatin1Char('R');
        if (flags & Mark::Pending)
            marks += QLatin1Char('P');
        if (flags & Mark::Downloaded)
            marks += QLatin1Char('D');
        out << (marks.isEmpty() ? QStringLiteral("-") : marks);
    }
    return out.join(QLatin1Char(','));
}

// readyCount readyBound readySize / downloadedCount downloadedBound downloadedSize
QString summariesOf(const MarkedFileList &state)
{
    // A bound is the index of the last entry of the marked run that starts at entry 0, and -1 when
    // entry 0 was not marked. "3 -1 14" thus means three entries of 14 bytes together, with a gap
    // at the front.
    return QStringLiteral("%1 %2 %3 / %4 %5 %6")
        .arg(state.readyCount)
        .arg(state.readyBound)
        .arg(state.readySize)
        .arg(state.downloadedCount)
        .arg(state.downloadedBound)
        .arg(state.downloadedSize);
}

} // namespace

class TestMarkedFileList : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void operations_data();
    void operations();
    void emptyList();
    void incrementalSummariesMatchRecomputation();
    void initializationResetsSummariesOnlyOnSuccess();

private:
    QString writeIni(const QByteArray &content);
    void loadFiveEntries(MarkedFileList &state);

    // Replaced by init() before each test function and data row; the assignment deletes the
    // previous directory with its files.
    std::unique_ptr<QTemporaryDir> tmp;
    // Never reset within a test object, so that several ini files written by one test get
    // different names in the same directory.
    int counter = 0;
};

void TestMarkedFileList::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

QString TestMarkedFileList::writeIni(const QByteArray &content)
{
    const QString path = tmp->filePath(QStringLiteral("product%1.ini").arg(++counter));
    QFile file(path);
    // QVERIFY returns without a value and cannot be used in a function that returns a string, so a
    // failed write aborts the whole program instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Sizes are powers of two, so every sum names the entries in it.
void TestMarkedFileList::loadFiveEntries(MarkedFileList &state)
{
    // Entries 0 to 4 have sizes 1, 2, 4, 8 and 16. A size of 11 in a summary can only be 1 + 2 +
    // 8, that is entries 0, 1 and 3.
    QVERIFY(state.initializeByProductIni(
        writeIni("[d]\nf0=cs::1\nf1=cs::2\nf2=cs::4\nf3=cs::8\nf4=cs::16\n")));
    QCOMPARE(state.getSize(), 5);
}

void TestMarkedFileList::operations_data()
{
    // Operations separated by ";": "next=N" (expected result), "ready i", "downloaded i",
    // "nofile i 0|1", "unpend i", "resetmarks", "update", "set i flags".
    QTest::addColumn<QString>("operations");
    QTest::addColumn<QString>("marks");
    QTest::addColumn<QString>("summaries");

    QTest::newRow("fresh") << ""
                           << "-,-,-,-,-"
                           << "0 -1 0 / 0 -1 0";
    QTest::newRow("handed out in order") << "next=0; next=1"
                                         << "P,P,-,-,-"
                                         << "0 -1 0 / 0 -1 0";
    // Entry 0 is ready and entry 1 downloaded, so handing out starts at 2. Ready entries count as
    // downloaded too, which gives 1 + 2 = 3 bytes there. The second -1 shows that asking again
    // changes nothing.
    QTest::newRow("nothing left when all marked")
        << "ready 0; downloaded 1; next=2; next=3; next=4; next=-1; next=-1"
        << "RD,D,P,P,P"
        << "1 0 1 / 2 1 3";
    QTest::newRow("given back, handed out again") << "next=0; next=1; unpend 0; next=0"
                                                  << "P,P,-,-,-"
                                                  << "0 -1 0 / 0 -1 0";
    // The search takes the lowest free entry and not the one given back first: 1 is returned
    // before 0, but 0 comes out first.
    QTest::newRow("given back behind a lower free entry")
        << "next=0; next=1; next=2; unpend 1; unpend 0; next=0; next=1"
        << "P,P,P,-,-"
        << "0 -1 0 / 0 -1 0";
    // Sizes 2 + 4 + 8 give 14, while the bound stays at -1 because entry 0 is still unmarked.
    QTest::newRow("ready with a gap at 0") << "ready 1; ready 2; ready 3"
                                           << "-,RD,RD,RD,-"
                                           << "3 -1 14 / 3 -1 14";
    // Marking entry 0 joins it to the run behind it, so the bound jumps from -1 to 3 in one step.
    QTest::newRow("closing the gap extends the bound") << "ready 1; ready 2; ready 3; ready 0"
                                                       << "RD,RD,RD,RD,-"
                                                       << "4 3 15 / 4 3 15";
    QTest::newRow("ready twice counts once") << "ready 2; ready 2"
                                             << "-,-,RD,-,-"
                                             << "1 -1 4 / 1 -1 4";
    QTest::newRow("ready clears pending") << "next=0; ready 0"
                                          << "RD,-,-,-,-"
                                          << "1 0 1 / 1 0 1";
    // The raw flags put Pending on an entry that is already ready. Marking it ready again has to
    // clear that mark without counting the entry a second time.
    QTest::newRow("ready again still clears pending") << "ready 0; set 0 7; ready 0"
                                                      << "RD,-,-,-,-"
                                                      << "1 0 1 / 1 0 1";
    QTest::newRow("downloaded keeps ready") << "ready 0; downloaded 0"
                                            << "RD,-,-,-,-"
                                            << "1 0 1 / 1 0 1";
    QTest::newRow("downloaded clears pending") << "next=0; next=1; downloaded 1"
                                               << "P,D,-,-,-"
                                               << "0 -1 0 / 1 -1 2";
    // Entries 0 and 2 add up to 1 + 4 = 5 bytes. The downloaded bound stops at 0 because entry 1
    // is only pending.
    QTest::newRow("downloaded alone is never handed out")
        << "downloaded 0; downloaded 2; next=1; next=3"
        << "D,P,D,P,-"
        << "0 -1 0 / 2 0 5";
    // markNoFile() takes Ready away and leaves Downloaded. With 0 as its last argument the
    // summaries keep their old values, so one ready entry is still reported.
    QTest::newRow("no file without update keeps summaries") << "ready 0; nofile 0 0"
                                                            << "D,-,-,-,-"
                                                            << "1 0 1 / 1 0 1";
    QTest::newRow("no file with update recomputes") << "ready 0; nofile 0 1"
                                                    << "D,-,-,-,-"
                                                    << "0 -1 0 / 1 0 1";
    // An entry that was merely pending becomes free again and does not turn into a downloaded one,
    // so the next call hands it out once more.
    QTest::newRow("no file on a pending entry") << "next=0; nofile 0 0; next=0"
                                                << "P,-,-,-,-"
                                                << "0 -1 0 / 0 -1 0";
    // The bound is only ever extended between recomputations.
    QTest::newRow("stale bound hides an unmarked entry") << "ready 0; ready 1; nofile 0 0; next=2"
                                                         << "D,RD,P,-,-"
                                                         << "2 1 3 / 2 1 3";
    // Entry 1 is no longer ready, yet marking entry 2 moves the ready bound from 1 to 2 and the
    // size from 3 to 7. A scan from entry 0 would give bound 0 and size 5.
    QTest::newRow("stale bound is extended from its last value")
        << "ready 0; ready 1; nofile 1 0; ready 2"
        << "RD,D,RD,-,-"
        << "3 2 7 / 3 2 7";
    QTest::newRow("recomputation repairs the bound") << "ready 0; ready 1; set 0 0; update; next=0"
                                                     << "P,RD,-,-,-"
                                                     << "1 -1 2 / 1 -1 2";
    QTest::newRow("reset marks keeps summaries") << "ready 0; ready 3; next=1; resetmarks"
                                                 << "-,-,-,-,-"
                                                 << "2 0 9 / 2 0 9";
    QTest::newRow("reset marks and update")
        << "ready 0; ready 3; downloaded 4; next=1; resetmarks; update"
        << "-,-,-,-,-"
        << "0 -1 0 / 0 -1 0";
    // Ready are entries 0 and 3, 1 + 8 = 9 bytes with bound 0. Downloaded are 0, 1 and 3, 11 bytes
    // with bound 1. Entries 2 and 4 are what remains to be handed out.
    QTest::newRow("verification pass")
        << "resetmarks; ready 0; downloaded 1; nofile 2 0; ready 3; nofile 4 0; update; next=2; "
           "next=4; next=-1"
        << "RD,D,P,RD,P"
        << "2 0 9 / 3 1 11";
    // Files finish in another order than they were handed out. The last step but one closes the
    // gap at entry 3, and the bound then reaches 4.
    QTest::newRow("whole download")
        << "next=0; next=1; ready 1; next=2; ready 0; ready 2; next=3; next=4; ready 4; ready 3; "
           "next=-1"
        << "RD,RD,RD,RD,RD"
        << "5 4 31 / 5 4 31";
}

void TestMarkedFileList::operations()
{
    QFETCH(QString, operations);
    QFETCH(QString, marks);
    QFETCH(QString, summaries);

    MarkedFileList state;
    loadFiveEntries(state);
    // Empty parts are skipped so that the row without operations runs no step at all.
    const QStringList steps = operations.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &rawStep : steps) {
        const QString step = rawStep.trimmed();
        const QStringList words = step.split(QLatin1Char(' '));
        const QString op = words.at(0);
        const int index = words.size() > 1 ? words.at(1).toInt() : -1;
        if (op.startsWith(QLatin1String("next="))) {
            // The step both performs the call and checks its result; mid(5) cuts off "next=", so
            // "next=-1" expects that no entry is left.
            QCOMPARE(state.getNextFileMarkPending(), op.mid(5).toInt());
        } else if (op == QLatin1String("ready")) {
            state.markReady(index);
        } else if (op == QLatin1String("downloaded")) {
            state.markDownloaded(index);
        } else if (op == QLatin1String("nofile")) {
            state.markNoFile(index, words.at(2) == QLatin1String("1"));
        } else if (op == QLatin1String("unpend")) {
            state.resetPendingMark(index);
        } else if (op == QLatin1String("resetmarks")) {
            state.resetMarks();
        } else if (op == QLatin1String("update")) {
            state.updateCompletionInfo();
        } else if (op == QLatin1String("set")) {
            state.setFlags(index, words.at(2).toUInt());
        } else {
            // A misspelt operation in a row fails here and cannot pass as a step that does
            // nothing.
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
    QCOMPARE(marksOf(state), marks);
    QCOMPARE(summariesOf(state), summaries);
}

void TestMarkedFileList::emptyList()
{
    MarkedFileList state;
    QCOMPARE(state.getNextFileMarkPending(), -1);
    // Started at 5 so that the checks below fail if the call leaves any of its outputs unwritten.
    int bound = 5, count = 5;
    unsigned long long size = 5;
    state.getTaskAggregateInfo(Mark::Ready | Mark::Downloaded, &bound, &count, &size);
    QCOMPARE(bound, -1);
    QCOMPARE(count, 0);
    QCOMPARE(size, 0ull);
    QCOMPARE(state.endOfMarkedRun(Mark::Ready, -1), -1);
    state.updateCompletionInfo();
    QCOMPARE(summariesOf(state), QStringLiteral("0 -1 0 / 0 -1 0"));
}

// While marks are only added, extending the bounds from their last value must
// agree with a scan from scratch.
void TestMarkedFileList::incrementalSummariesMatchRecomputation()
{
    // Sizes run from 1 to 199 * 7 + 1 = 1394 and no two are equal.
    QByteArray ini = "[d]\n";
    constexpr int entries = 200;
    for (int i = 0; i < entries; ++i)
        ini += QByteArray("f") + QByteArray::number(i).rightJustified(3, '0') +
               "=cs::" + QByteArray::number(i * 7 + 1) + "\n";

    // The fixed seed makes a failure repeatable. The generator lives outside the rounds, so each
    // round continues the sequence and does not replay the first one.
    QRandomGenerator generator(42);
    for (int round = 0; round < 20; ++round) {
        MarkedFileList state;
        QVERIFY(state.initializeByProductIni(writeIni(ini)));
        for (int step = 0; step < 400; ++step) {
            const int index = static_cast<int>(generator.bounded(entries));
            switch (generator.bounded(3)) {
            case 0:
                state.markReady(index);
                break;
            case 1:
                state.markDownloaded(index);
                break;
            default:
                state.getNextFileMarkPending();
                break;
            }
        }
        // Has to be taken before updateCompletionInfo(), which overwrites the summaries with the
        // result of a full scan.
        const QString incremental = summariesOf(state);
        state.updateCompletionInfo();
        QCOMPARE(incremental, summariesOf(state));
        for (int i = 0; i < entries; ++i) {
            const MarkedFileList::Marks flags = state.marks(i);
            // Two rules must hold after any mix of these operations: a ready entry is also
            // downloaded, and a pending one has no other mark.
            if (flags & Mark::Ready)
                QVERIFY(flags & Mark::Downloaded);
            if (flags & Mark::Pending)
                QCOMPARE(flags, MarkedFileList::Marks(Mark::Pending));
        }
    }
}

void TestMarkedFileList::initializationResetsSummariesOnlyOnSuccess()
{
    MarkedFileList state;
    loadFiveEntries(state);
    state.markReady(0);
    state.markDownloaded(1);
    const QString before = summariesOf(state);

    // The second line cannot be read, so the call fails. Entry g stays in the list all the same,
    // which makes the size 6, but the summaries are left as they were.
    QVERIFY(!state.initializeByProductIni(writeIni("[e]\ng=cs::32\nh=broken\n")));
    QCOMPARE(summariesOf(state), before);
    QCOMPARE(state.getSize(), 6);

    // A successful call appends to the entries already there and sets the summaries to zero. The
    // total of 127 is 1 + 2 + 4 + 8 + 16 from the first file, 32 from the failed one and 64 from
    // this one.
    QVERIFY(state.initializeByProductIni(writeIni("[e]\ni=cs::64\n")));
    QCOMPARE(summariesOf(state), QStringLiteral("0 -1 0 / 0 -1 0"));
    QCOMPARE(state.getSize(), 7);
    QCOMPARE(state.totalSize, 127ull);
    // The marks themselves stay until the owner resets them.
    QCOMPARE(marksOf(state), QStringLiteral("RD,D,-,-,-,-,-"));
}

QTEST_GUILESS_MAIN(TestMarkedFileList)
#include "tst_markedfilelist.moc"

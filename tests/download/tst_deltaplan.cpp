/*
 * Checks which deltas a plan picks from an index for a list of two files, and how its byte totals
 * move as deltas are applied or given up. Each test parses a fresh list, resets the plan to the
 * list's size and notes the hash installed for each entry before it calls choose(), which returns
 * how many files got a delta. After that the plan is driven by file index through startApplying(),
 * applied() and fallBack().
 */
#include "download/deltaplan.h"

#include "core/productfilelist.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// Each hash repeats one character, so no two match by accident: digits stand for what is
// installed, letters for what the list publishes.
const QString installedA = QString(32, '1');
const QString md5A = QString(32, 'a');
const QString md5Packed = QString(32, 'b');
const QString md5Unpacked = QString(32, 'c');
const QString installedP = QString(32, '2');

// "a" plain, 1000 bytes; "p.gz" packed, 500 bytes, 2000 unpacked as "p".
ProductFileList twoEntries(const QTemporaryDir &dir)
{
    // The order of the lines fixes the indexes the tests use: "a" is file 0 and "p.gz" is file 1.
    const QString path = dir.filePath("list.ini");
    QFile file(path);
    // QVERIFY returns without a value and so cannot be used in a function that returns a list;
    // qFatal ends the run instead.
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the list");
    file.write(QString("[files]\na=%1::1000\np.gz=%2::500::%3::2000::p\n")
                   .arg(md5A, md5Packed, md5Unpacked)
                   .toLatin1());
    file.close();
    ProductFileList list;
    if (!list.initializeByProductIni(path) || list.getSize() != 2)
        qFatal("cannot read the list");
    return list;
}

// Fills in an element whose delta file lies below deltas/, the place choose() accepts; tests that
// need another place overwrite the field.
DeltaIndex::Delta delta(const QString &path, const QString &base, const QString &target,
                        qint64 targetSize, qint64 size)
{
    DeltaIndex::Delta d;
    d.path = path;
    d.base = base;
    d.file = "deltas/1/" + path + ".zst";
    d.size = size;
    d.md5 = QString(32, 'd');
    d.target = target;
    d.targetSize = targetSize;
    d.window = 20;
    return d;
}
} // namespace

// Lets QVariant hold the struct, which QTest needs for a data column of this type.
Q_DECLARE_METATYPE(DeltaIndex::Delta)

class TestDeltaPlan : public QObject
{
    Q_OBJECT

private slots:
    void choose_data();
    void choose();
    void oneDeltaFilePerFile();
    void accountsAndFallsBack();
};

void TestDeltaPlan::choose_data()
{
    QTest::addColumn<DeltaIndex::Delta>("element");
    QTest::addColumn<bool>("chosen");
    QTest::newRow("plain") << delta("a", installedA, md5A, 1000, 100) << true;
    // A delta for a packed entry goes by its unpacked side: path "p", the unpacked hash and 2000
    // bytes, not the 500 of "p.gz".
    QTest::newRow("packed, unpacked target")
        << delta("p", installedP, md5Unpacked, 2000, 100) << true;
    QTest::newRow("packed, the packed file as target")
        << delta("p", installedP, md5Packed, 500, 100) << false;
    QTest::newRow("another base") << delta("a", QString(32, '9'), md5A, 1000, 100) << false;
    QTest::newRow("another target") << delta("a", installedA, QString(32, 'e'), 1000, 100) << false;
    QTest::newRow("another length") << delta("a", installedA, md5A, 999, 100) << false;
    // Equal size is already refused, since such a delta would save nothing.
    QTest::newRow("as large as the file") << delta("a", installedA, md5A, 1000, 1000) << false;
    DeltaIndex::Delta overwriting = delta("a", installedA, md5A, 1000, 100);
    overwriting.file = "files/p.gz";
    QTest::newRow("a delta file outside deltas/") << overwriting << false;
    QTest::newRow("the published name")
        << delta("p.gz", installedP, md5Unpacked, 2000, 100) << false;
}

void TestDeltaPlan::choose()
{
    QFETCH(DeltaIndex::Delta, element);
    QFETCH(bool, chosen);
    QTemporaryDir dir;
    const ProductFileList list = twoEntries(dir);
    DeltaIndex index;
    // The index accepts the unsuitable elements too, so a refusal in the rows comes from choose().
    QVERIFY(index.add(element));
    DeltaPlan plan;
    plan.reset(list.getSize());
    plan.noteInstalled(0, installedA.toUpper());
    plan.noteInstalled(1, installedP);
    QCOMPARE(plan.choose(index, list), chosen ? 1 : 0);
    const int file = element.path == "a" ? 0 : 1;
    QCOMPARE(plan.delta(file) != nullptr, chosen);
}

void TestDeltaPlan::oneDeltaFilePerFile()
{
    QTemporaryDir dir;
    const ProductFileList list = twoEntries(dir);
    DeltaIndex index;
    DeltaIndex::Delta first = delta("a", installedA, md5A, 1000, 100);
    DeltaIndex::Delta second = delta("p", installedP, md5Unpacked, 2000, 100);
    // Both deltas would be chosen on their own; sharing one file name is the only obstacle, and
    // file 0 keeps its delta.
    second.file = first.file;
    QVERIFY(index.add(first));
    QVERIFY(index.add(second));
    DeltaPlan plan;
    plan.reset(list.getSize());
    plan.noteInstalled(0, installedA);
    plan.noteInstalled(1, installedP);
    // Two transfers into one name would spoil each other.
    QCOMPARE(plan.choose(index, list), 1);
    QVERIFY(plan.delta(0));
}

void TestDeltaPlan::accountsAndFallsBack()
{
    QTemporaryDir dir;
    const ProductFileList list = twoEntries(dir);
    DeltaIndex index;
    QVERIFY(index.add(delta("a", installedA, md5A, 1000, 100)));
    QVERIFY(index.add(delta("p", installedP, md5Unpacked, 2000, 50)));
    DeltaPlan plan;
    plan.reset(list.getSize());
    QVERIFY(!plan.hasCandidates());
    plan.noteInstalled(0, installedA);
    plan.noteInstalled(1, installedP);
    QVERIFY(plan.hasCandidates());
    QCOMPARE(plan.choose(index, list), 2);
    // Saved: what each file's list size is above its delta's.
    QCOMPARE(plan.savedTotal(), quint64(900 + 450));

    plan.startApplying(0);
    QCOMPARE(plan.applyingBytes(), quint64(100));
    QVERIFY(!plan.delta(0)); // no longer handed out
    plan.applied(0);
    QCOMPARE(plan.applyingBytes(), quint64(0));
    QCOMPARE(plan.savedApplied(), quint64(900));

    plan.startApplying(1);
    // Giving up midway clears the 50 bytes being applied and takes 450 off the expected total,
    // 1350 down to 900. The 900 of file 0 stays in that total although it is already applied.
    plan.fallBack(1);
    QCOMPARE(plan.applyingBytes(), quint64(0));
    QCOMPARE(plan.savedTotal(), quint64(900));
    QCOMPARE(plan.state(1), DeltaPlan::State::None);

    // Even an applied delta can be given up, and then its 900 leaves both totals.
    plan.fallBack(0);
    QCOMPARE(plan.savedTotal(), quint64(0));
    QCOMPARE(plan.savedApplied(), quint64(0));
    // Given up for good: the same index offers it no more.
    QCOMPARE(plan.choose(index, list), 0);
}

QTEST_GUILESS_MAIN(TestDeltaPlan)
#include "tst_deltaplan.moc"

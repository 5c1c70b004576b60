/*
 * Publishes generated trees as successive versions and checks the deltas made between them.
 * publishVersion() writes a tree and runs the publisher on it; the tests then read the delta index
 * and the product list it wrote, and hand each expected delta to the zstd program to rebuild the
 * new file from the old one. A version has to be published before its list can be named as a
 * previous one. The tests share one temporary directory, so each sets its own output directory
 * before it publishes.
 */
#include "core/deltaindex.h"
#include "core/productfilelist.h"
#include "tests/tools/publishtestsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace
{

using namespace publishtest;

// Waits up to 120 seconds. After a timeout or a crash the Run comes back as constructed, with no
// output read into it.
Run runProcess(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The same size and seed give the same bytes, so a tree can be generated again instead of being
// kept. Only whole 32-bit words are filled: 300000 bytes take 75000 of them, and the sizes used
// here are all multiples of four.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, '\0');
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// Compressible lines numbered upwards from a start: text(3, 90000) holds the assets 90000 to
// 90002, none of which occurs in text(20000), whose last line is number 19999.
QByteArray text(int lines, int from = 0)
{
    QByteArray data;
    for (int i = from; i < from + lines; ++i)
        data += "asset " + QByteArray::number(i) + " of the pack\n";
    return data;
}

// Replaces half as many bytes as it inserts, so everything behind the spot moves. With 64 inserted
// bytes, 32 go and a file of 300000 bytes grows to 300032. The caller's data is untouched, as the
// function works on its own copy.
QByteArray changed(QByteArray data, int at, const QByteArray &inserted)
{
    data.replace(at, inserted.size() / 2, inserted);
    return data;
}

// The smallest power of two, but at least 2^10, that covers the larger of both files. For 300000
// and 300032 bytes, 2^18 = 262144 is too small, so the result is 19.
int windowFor(qint64 oldSize, qint64 newSize)
{
    int window = 10;
    while ((qint64(1) << window) < qMax(oldSize, newSize))
        ++window;
    return window;
}

// The installed MD5 the product list gives each installed path.
QMap<QString, QString> listedContent(const QString &iniPath)
{
    ProductFileList list;
    QMap<QString, QString> byPath;
    // A list that can't be read gives an empty map, so a later lookup yields an empty checksum and
    // the comparison fails.
    if (!list.initializeByProductIni(iniPath))
        return byPath;
    for (int i = 0; i < list.getSize(); ++i) {
        ProductFileEntry entry;
        list.get(i, &entry);
        // A packed file is entered under the name and checksum it has once unpacked, because
        // deltas are made between installed contents, not between .gz files.
        byPath.insert(entry.isPacked() ? entry.unpackedFileName : entry.fileName,
                      entry.isPacked() ? entry.unpackedChecksum : entry.checksum);
    }
    return byPath;
}

} // namespace

// The temporary directory lives as long as the test object, so the trees and outputs of earlier
// tests are still there when a later one runs.
class TestPublishDeltas : public QObject
{
    Q_OBJECT

private slots:
    void changedFilesGetDeltasThatZstdApplies();
    void noDeltasMakesNone();
    void baseNotAsPublishedGivesNoDelta();

private:
    bool publishVersion(const QString &root, const Tree &tree, const QString &version,
                        const QStringList &extra, Run *run = nullptr);
    QTemporaryDir work;
    QString out;
};

// Writes the tree to its own directory per version, such as tree2 below root, and publishes it
// into out, which the calling test must have set.
bool TestPublishDeltas::publishVersion(const QString &root, const Tree &tree,
                                       const QString &version, const QStringList &extra, Run *run)
{
    const QString treeDir = root + QLatin1String("/tree") + version;
    writeTree(treeDir, tree);
    QStringList arguments = {QStringLiteral("--quiet"), QStringLiteral("--pack-suffix"),
                             QStringLiteral(".dat"), QStringLiteral("--jobs"), QStringLiteral("4")};
    arguments << extra << treeDir << out << version << clientType;
    const Run result = runProcess(QStringLiteral(KVL_PUBLISH), arguments);
    // Filled in for a failed run too, so that the caller can look at its messages.
    if (run)
        *run = result;
    if (result.exitCode != 0)
        qWarning("%s", qPrintable(result.err));
    return result.exitCode == 0;
}

namespace
{

// One file for each case: libfoo.so and pack.dat will change slightly, same.txt not at all, and
// big.bin will be replaced as a whole.
Tree versionOne()
{
    return {{"lib/libfoo.so", randomBytes(300000, 1)},
            {"data/pack.dat", text(20000)},
            {"same.txt", "unchanged\n"},
            {"big.bin", randomBytes(100000, 2)}};
}

Tree versionTwo()
{
    // Starts from the same bytes as version 1, since the seeds are fixed.
    Tree tree = versionOne();
    tree["lib/libfoo.so"] = changed(tree["lib/libfoo.so"], 150000, randomBytes(64, 3));
    tree["data/pack.dat"] = changed(tree["data/pack.dat"], 9000, text(3, 90000));
    // Has no earlier content to start from, so no delta is expected for it.
    tree["new.txt"] = "new in two\n";
    tree["big.bin"] = randomBytes(100000, 4); // all new: its delta is no gain
    return tree;
}

// The product list of a published version, in the form that --previous takes.
QString previousOf(const QString &out, const QString &version)
{
    return out + QLatin1Char('/') + version + QLatin1Char('/') + clientType + ".ini";
}

} // namespace

// Publishes three versions and checks each expected delta in three ways: its entry in the index,
// its file on disk, and what zstd makes of it.
void TestPublishDeltas::changedFilesGetDeltasThatZstdApplies()
{
    out = work.filePath("out1");
    const Tree one = versionOne();
    const Tree two = versionTwo();
    Tree three = two;
    // The only change from version 2 to version 3, so pack.dat still has version 2's content
    // there.
    three["lib/libfoo.so"] = changed(two["lib/libfoo.so"], 1000, randomBytes(64, 5));
    QVERIFY(publishVersion(work.path(), one, "1", {}));
    Run run;
    QVERIFY(publishVersion(work.path(), two, "2", {"--previous", previousOf(out, "1")}, &run));
    // The two are libfoo.so and pack.dat. big.bin gains nothing from a delta, same.txt did not
    // change and new.txt has no base.
    QVERIFY2(run.out.contains("  deltas:    2 files, "), qPrintable(run.out));
    // Version 3 from both: two bases for the file that changed twice.
    QVERIFY(
        publishVersion(work.path(), three, "3",
                       {"--previous", previousOf(out, "2"), "--previous", previousOf(out, "1")}));

    struct Expected {
        QString version;
        QString path;
        QString from;
    };
    const QVector<Expected> expected = {
        {"2", "data/pack.dat", "1"}, {"2", "lib/libfoo.so", "1"}, {"3", "lib/libfoo.so", "2"},
        {"3", "lib/libfoo.so", "1"}, {"3", "data/pack.dat", "1"}, // 2 had the same content
    };
    const QMap<QString, Tree> trees = {{"1", one}, {"2", two}, {"3", three}};
    QMap<QString, int> perVersion;
    for (const Expected &e : expected) {
        // Counts the expected deltas, two for version 2 and three for version 3, for the check
        // after this loop that the index holds no others.
        ++perVersion[e.version];
        const QString versionDir = out + QLatin1Char('/') + e.version;
        DeltaIndex index;
        QVERIFY(index.read(versionDir + QLatin1Char('/') + DeltaIndex::indexFileName(clientType)));
        QCOMPARE(index.skipped(), 0);
        const QByteArray old = trees[e.from][e.path];
        const QByteArray now = trees[e.version][e.path];
        // The index is asked by path and by the checksum of the installed content, so the version
        // an installation came from plays no part in the lookup.
        const DeltaIndex::Delta *delta = index.find(e.path, md5(old));
        QVERIFY2(delta, qPrintable(e.version + " " + e.path + " from " + e.from));
        QCOMPARE(delta->file, "deltas/" + e.from + "/" + e.path + ".zst");
        const QString deltaPath = versionDir + QLatin1Char('/') + delta->file;
        QCOMPARE(delta->size, QFileInfo(deltaPath).size());
        QCOMPARE(delta->md5, md5(readAll(deltaPath)));
        QCOMPARE(delta->target, md5(now));
        QCOMPARE(delta->targetSize, now.size());
        QCOMPARE(delta->window, windowFor(old.size(), now.size()));
        // A delta has to halve the download at least: for the 300032 bytes of libfoo.so in version
        // 2 it may take 150016 at most.
        QVERIFY(delta->size * 2 <= now.size());

        // Debian's zstd, from the old installed content, gives what the list installs.
        const QString oldContent = work.filePath("old-content");
        const QString result = work.filePath("result");
        // zstd does not overwrite an existing output file unless forced, so the result of the
        // previous round has to go first.
        QFile::remove(oldContent);
        QFile::remove(result);
        writeTree(work.path(), {{"old-content", old}});
        // Decodes with the window the index records, so a value too small for the delta would fail
        // here.
        const Run zstd = runProcess("zstd", {"-q", "-d", "--patch-from=" + oldContent,
                                             "--long=" + QString::number(delta->window), deltaPath,
                                             "-o", result});
        QVERIFY2(zstd.exitCode == 0, qPrintable(zstd.err));
        // The rebuilt file has to match both the product list and the tree it was published from.
        QCOMPARE(md5(readAll(result)),
                 listedContent(versionDir + QLatin1Char('/') + clientType + ".ini").value(e.path));
        QCOMPARE(readAll(result), now);
    }
    for (auto it = perVersion.constBegin(); it != perVersion.constEnd(); ++it) {
        DeltaIndex index;
        QVERIFY(index.read(out + "/" + it.key() + "/" + DeltaIndex::indexFileName(clientType)));
        QCOMPARE(index.deltas().size(), it.value());
    }
    // The dropped delta leaves no file behind.
    QVERIFY(!QFileInfo::exists(out + "/2/deltas/1/big.bin.zst"));
    // An unchanged file needs no delta at all.
    QVERIFY(!QFileInfo::exists(out + "/2/deltas/1/same.txt.zst"));
}

// Publishes the same two versions as the test above, which would give two deltas. With --no-deltas
// neither the report nor the output directory may show a sign of them.
void TestPublishDeltas::noDeltasMakesNone()
{
    out = work.filePath("out2");
    QVERIFY(publishVersion(work.path(), versionOne(), "1", {}));
    Run run;
    QVERIFY(publishVersion(work.path(), versionTwo(), "2",
                           {"--no-deltas", "--previous", previousOf(out, "1")}, &run));
    QVERIFY(!run.out.contains("deltas:"));
    QVERIFY(!QFileInfo::exists(out + "/2/deltas"));
    QVERIFY(!QFileInfo::exists(out + "/2/" + DeltaIndex::indexFileName(clientType)));
}

// Damages version 1 after it was published. Version 2 must still be published, only without deltas
// from bases that no longer match their list.
void TestPublishDeltas::baseNotAsPublishedGivesNoDelta()
{
    out = work.filePath("out3");
    QVERIFY(publishVersion(work.path(), versionOne(), "1", {}));
    // One old file gone, the other holding other bytes than its list says.
    QVERIFY(QFile::remove(out + "/1/files/lib/libfoo.so"));
    QFile packed(out + "/1/files/data/pack.dat.gz");
    QVERIFY(packed.open(QIODevice::ReadWrite));
    // A gzip file ends in 8 bytes of checksum and length, so the four bytes written here, 12 to 9
    // before the end, fall just in front of them. The file keeps its size; only its content
    // differs.
    QVERIFY(packed.seek(packed.size() - 12));
    packed.write("xxxx");
    packed.close();
    Run run;
    QVERIFY(
        publishVersion(work.path(), versionTwo(), "2", {"--previous", previousOf(out, "1")}, &run));
    QVERIFY2(run.err.contains("no delta for data/pack.dat"), qPrintable(run.err));
    // libfoo.so has no base any more, pack.dat has a wrong one, and the delta of the intact
    // big.bin is no gain, which leaves none.
    QVERIFY2(run.out.contains("  deltas:    0 files, 0 bytes instead of 0 bytes"),
             qPrintable(run.out));
    // With no delta to list, no index is written either.
    QVERIFY(!QFileInfo::exists(out + "/2/" + DeltaIndex::indexFileName(clientType)));
}

QTEST_GUILESS_MAIN(TestPublishDeltas)
#include "tst_publishdeltas.moc"

/*
 * Feeds a table of gzip sources through two routes, unzipFile followed by fileMd5 and the single
 * call unzipFileWithMD5, and compares what they leave behind. The data function builds the sources
 * together with the result expected of them. The test function then runs once per row in its own
 * temporary directory, so no row sees the output of another.
 */
#include "session/directoryupdateunpack.h"

#include "dirupdatetree.h"
#include "transfer/filemd5.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// The fused unpack must leave the same file and report the same checksum as
// unzipFile followed by fileMd5, in success and in failure.
class TestDirectoryUpdateUnpack : public QObject
{
    Q_OBJECT

private slots:
    void matchesUnzipThenChecksum_data();
    void matchesUnzipThenChecksum();
};

void TestDirectoryUpdateUnpack::matchesUnzipThenChecksum_data()
{
    const QByteArray content = sampleContent(700000, 3);
    const QByteArray packed = gzipData(content);
    QByteArray corrupt = packed;
    // Starts behind the 10-byte gzip header and stops before the 8-byte trailer, so bytes 10, 15,
    // 20 and so on change while the file still looks like gzip from outside.
    for (int i = 10; i < corrupt.size() - 8; i += 5)
        corrupt[i] = char(corrupt[i] ^ 0x33);

    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("sourceExists");
    QTest::addColumn<bool>("expectedResult");
    QTest::newRow("valid gzip") << packed << true << true;
    QTest::newRow("empty content") << gzipData(QByteArray()) << true << true;
    // A source without a gzip header is expected to succeed, unlike one that has the header and
    // then breaks off or is damaged.
    QTest::newRow("not gzip data") << QByteArray("plain text, read through") << true << true;
    QTest::newRow("corrupt data") << corrupt << true << false;
    QTest::newRow("cut short") << packed.left(packed.size() / 2) << true << false;
    QTest::newRow("missing source") << QByteArray() << false << false;
}

void TestDirectoryUpdateUnpack::matchesUnzipThenChecksum()
{
    QFETCH(QByteArray, source);
    QFETCH(bool, sourceExists);
    QFETCH(bool, expectedResult);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("in.gz");
    // The file object goes out of scope with this block, which closes the file and flushes it
    // before the unpackers read it.
    if (sourceExists) {
        QFile file(sourcePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(source);
    }
    const QString reference = dir.filePath("reference.bin");
    const QString fused = dir.filePath("fused.bin");
    // Both start from an old file in the way.
    for (const QString &path : {reference, fused}) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content");
    }

    const bool referenceResult = unzipFile(reference, sourcePath);
    const QString referenceMD5 = fileMd5(reference);
    // No checksum can have this value, so a call that leaves the output argument untouched does
    // not compare equal to a real one.
    QString fusedMD5 = "unset";
    const bool fusedResult = unzipFileWithMD5(fused, sourcePath, &fusedMD5);

    QCOMPARE(referenceResult, expectedResult);
    QCOMPARE(fusedResult, referenceResult);
    QCOMPARE(fusedMD5, referenceMD5);
    QCOMPARE(QFileInfo::exists(fused), QFileInfo::exists(reference));
    // A missing file has size 0 here, so the comparison also holds when both routes leave no file.
    // An old file left in place would show as 11 bytes.
    QCOMPARE(QFileInfo(fused).size(), QFileInfo(reference).size());
}

QTEST_GUILESS_MAIN(TestDirectoryUpdateUnpack)
#include "tst_directoryupdateunpack.moc"

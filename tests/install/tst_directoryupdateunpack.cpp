#include "install/directoryupdateunpack.h"

#include "core/filedescriptor.h"
#include "tests/support/dirupdatetree.h"
#include "transfer/filemd5.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

// The capped unpack must write what unzipFile writes and report its MD5, and
// stop at the limit without writing past it.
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
    for (int i = 10; i < corrupt.size() - 8; i += 5)
        corrupt[i] = char(corrupt[i] ^ 0x33);
    const quint64 length = quint64(content.size());
    // Far more than listed: a bomb must stop within one block of the limit.
    const QByteArray bomb = gzipData(QByteArray(64 << 20, 'z'));

    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<quint64>("limit");
    QTest::addColumn<int>("expected");
    const int unpacked = int(UnpackOutcome::Unpacked);
    const int failed = int(UnpackOutcome::Failed);
    const int tooLong = int(UnpackOutcome::TooLong);
    QTest::newRow("valid gzip") << packed << length << unpacked;
    QTest::newRow("valid gzip, generous limit") << packed << length * 2 << unpacked;
    QTest::newRow("empty content") << gzipData(QByteArray()) << quint64(0) << unpacked;
    QTest::newRow("not gzip data")
        << QByteArray("plain text, read through") << quint64(100) << unpacked;
    QTest::newRow("corrupt data") << corrupt << length << failed;
    QTest::newRow("cut short") << packed.left(packed.size() / 2) << length << failed;
    QTest::newRow("one byte over the limit") << packed << length - 1 << tooLong;
    QTest::newRow("expands far beyond its size") << bomb << quint64(100) << tooLong;
}

void TestDirectoryUpdateUnpack::matchesUnzipThenChecksum()
{
    QFETCH(QByteArray, source);
    QFETCH(quint64, limit);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("in.gz");
    {
        QFile file(sourcePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(source);
    }
    const QString reference = dir.filePath("reference.bin");
    const QString capped = dir.filePath("capped.bin");
    const bool referenceResult = unzipFile(reference, sourcePath);

    FileDescriptor in(::open(QFile::encodeName(sourcePath).constData(), O_RDONLY));
    FileDescriptor out(
        ::open(QFile::encodeName(capped).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    QVERIFY(in.isValid() && out.isValid());
    QString md5 = "unset";
    QString reason;
    const UnpackOutcome outcome = unpackCapped(in.get(), out.get(), limit, &md5, &reason);
    out.close();

    QCOMPARE(int(outcome), expected);
    if (outcome == UnpackOutcome::Unpacked) {
        QVERIFY(referenceResult);
        QCOMPARE(md5, fileMd5(reference));
        QCOMPARE(QFileInfo(capped).size(), QFileInfo(reference).size());
    } else if (outcome == UnpackOutcome::Failed) {
        QVERIFY(!referenceResult);
        QVERIFY2(!reason.isEmpty(), "a failed unpack names its reason");
    } else {
        QVERIFY(quint64(QFileInfo(capped).size()) <= limit);
    }
}

QTEST_GUILESS_MAIN(TestDirectoryUpdateUnpack)
#include "tst_directoryupdateunpack.moc"

/*
 * Checks fileMd5(), by path and on an open file, and unzipFile(), which unpacks gzip data and
 * copies other data unchanged. Digests are compared with published values and with
 * QCryptographicHash, unpacked files with the content that went into the system's gzip. The tests
 * write their input with writeFile() into the fresh directory made by init(), and the helpers end
 * the run with qFatal when that input cannot be prepared.
 */
#include "transfer/filemd5.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{

// Draws one number per byte from a seeded generator, so a failing case has the same data on the
// next run.
QByteArray pseudoRandomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data)
        c = static_cast<char>(generator.bounded(256));
    return data;
}

// Half random, half repetitive: compresses, yet spans many gzip blocks.
QByteArray sampleContent()
{
    QByteArray data = pseudoRandomBytes(40000, 7);
    for (int i = 0; i < 3000; ++i)
        data += "line " + QByteArray::number(i) + " of the sample content\n";
    return data;
}

} // namespace

class TestFileMD5 : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void knownVectors_data();
    void knownVectors();
    void missingPathGivesNullText();
    void openFileIsRewoundAndLeftOpen();
    void closedFileGivesDigestOfNothing();

    void unzipWritesExactBytes();
    void unzipCopiesPlainData_data();
    void unzipCopiesPlainData();
    void unzipRejectsDamagedData_data();
    void unzipRejectsDamagedData();
    void unzipMissingSourceLeavesEmptyTarget();
    void unzipUncreatableTargetFails();
    void unzipNonAsciiPaths();

private:
    QString writeFile(const QString &name, const QByteArray &content);
    QByteArray gzip(const QByteArray &content);
    static QByteArray readAll(const QString &path);

    std::unique_ptr<QTemporaryDir> tmp;
};

void TestFileMD5::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

QString TestFileMD5::writeFile(const QString &name, const QByteArray &content)
{
    const QString path = tmp->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Gives an empty array for an unreadable file too; where empty content is expected, the caller has
// to check separately that the file exists.
QByteArray TestFileMD5::readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Packed by the system's gzip, so that the unpacker is checked against an
// independent producer.
QByteArray TestFileMD5::gzip(const QByteArray &content)
{
    QProcess process;
    // -c writes to standard output, and -n leaves name and time out of the header, which makes the
    // output the same on each run.
    process.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
    if (!process.waitForStarted())
        qFatal("gzip does not start");
    process.write(content);
    // Tells gzip that its input has ended; without it, gzip would wait for more and
    // waitForFinished() would run into its timeout.
    process.closeWriteChannel();
    process.waitForFinished();
    const QByteArray packed = process.readAllStandardOutput();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, so anything under 18
    // bytes cannot be complete.
    if (process.exitCode() != 0 || packed.size() < 18)
        qFatal("gzip failed");
    return packed;
}

void TestFileMD5::knownVectors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    // RFC 1321, appendix A.5.
    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("a") << QByteArray("a") << "0cc175b9c0f1b6a831c399e269772661";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("message digest")
        << QByteArray("message digest") << "f96b697d7cb7938d525a2f31aaf161d0";
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                              << "c3fcd3d76192e4007dfb496cca67e13b";
    QTest::newRow("alphanumeric")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        << "d174ab98d277d9f5a5611c2c9f419d9f";
    QTest::newRow("digits") << QByteArray("1234567890").repeated(8)
                            << "57edf4a22be3c955ac49da2e2107b67a";

    // Block edges, against the toolkit's independent MD5.
    for (int size : {16383, 16384, 16385, 2 * 16384, 3 * 16384 + 4321}) {
        // The sizes lie one byte below, at and one byte above 16,384, then at two full blocks and
        // at three with 4,321 bytes over.
        const QByteArray data = pseudoRandomBytes(size, static_cast<quint32>(size));
        QTest::addRow("%d bytes", size)
            << data
            << QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    }
}

void TestFileMD5::knownVectors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    const QString path = writeFile(QStringLiteral("data"), content);

    const QString byPath = fileMd5(path);
    QCOMPARE(byPath, expected);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The overload for an open file has to agree with the one that takes a path.
    QCOMPARE(fileMd5(file), expected);
}

void TestFileMD5::missingPathGivesNullText()
{
    const QString text = fileMd5(tmp->filePath(QStringLiteral("absent")));
    // Null, not merely empty; for the directory below, either is accepted.
    QVERIFY(text.isNull());
    // A directory cannot be read as a file either.
    QVERIFY(fileMd5(tmp->path()).isEmpty());
}

void TestFileMD5::openFileIsRewoundAndLeftOpen()
{
    const QByteArray data = pseudoRandomBytes(50000, 3);
    const QString path = writeFile(QStringLiteral("data"), data);
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Moves the position to 20,000. Without a rewind, the digest would cover only the last 30,000
    // bytes.
    QCOMPARE(file.read(20000).size(), 20000);

    QCOMPARE(fileMd5(file), expected);
    QVERIFY(file.isOpen());
    // The position is left at the end and not put back to 20,000, so an owner who wants to read on
    // must seek first.
    QVERIFY(file.atEnd());
    QCOMPARE(file.pos(), qint64(data.size()));
    // Still usable by its owner.
    QVERIFY(file.seek(0));
    QCOMPARE(file.read(4), data.left(4));
}

void TestFileMD5::closedFileGivesDigestOfNothing()
{
    QFile file(writeFile(QStringLiteral("data"), "content"));
    // The MD5 of zero bytes, as in the "empty" row above. A caller therefore cannot tell a file
    // that was not opened from an empty one by the digest.
    QCOMPARE(fileMd5(file), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QVERIFY(!file.isOpen());
}

void TestFileMD5::unzipWritesExactBytes()
{
    const QByteArray content = sampleContent();
    const QString source = writeFile(QStringLiteral("data.gz"), gzip(content));
    // An older, longer file at the target must be replaced, not overlaid.
    const QString target = writeFile(QStringLiteral("data"), QByteArray(300000, 'x'));

    // The content is about 135,000 bytes, so an overlaid target would keep some 165,000 bytes of
    // 'x' at its end.
    QVERIFY(unzipFile(target, source));
    QCOMPARE(readAll(target), content);
}

void TestFileMD5::unzipCopiesPlainData_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text") << QByteArray("not gzip data at all\n");
    QTest::newRow("binary, several blocks") << pseudoRandomBytes(5 * 16384 + 17, 11);
    QTest::newRow("empty") << QByteArray();
}

void TestFileMD5::unzipCopiesPlainData()
{
    QFETCH(QByteArray, content);
    const QString source = writeFile(QStringLiteral("plain"), content);
    const QString target = tmp->filePath(QStringLiteral("out"));

    QVERIFY(unzipFile(target, source));
    // Needed for the empty row, where a missing target would read as equal content.
    QVERIFY(QFile::exists(target));
    QCOMPARE(readAll(target), content);
}

void TestFileMD5::unzipRejectsDamagedData_data()
{
    QTest::addColumn<QByteArray>("damaged");
    const QByteArray packed = gzip(sampleContent());

    QByteArray badCrc = packed;
    // The last eight bytes of gzip data are the CRC-32 and then the length, four bytes each with
    // the low byte first. This changes the first byte of the CRC.
    badCrc[badCrc.size() - 8] = static_cast<char>(badCrc.at(badCrc.size() - 8) ^ 0x55);
    QTest::newRow("wrong check value") << badCrc;

    QByteArray badLength = packed;
    // The last byte is the highest of the length, so flipping its lowest bit puts the length off
    // by 16,777,216.
    badLength[badLength.size() - 1] = static_cast<char>(badLength.at(badLength.size() - 1) ^ 0x01);
    QTest::newRow("wrong length") << badLength;

    QByteArray garbled = packed;
    // Overwrites 64 bytes from the middle on. The 40,000 random bytes hardly compress, so the data
    // is long enough for header and trailer to stay intact.
    for (int i = 0; i < 64; ++i)
        garbled[packed.size() / 2 + i] = static_cast<char>(0xff);
    QTest::newRow("garbled deflate data") << garbled;

    QTest::newRow("cut short") << packed.left(packed.size() / 2);
    // Ten bytes are the whole header when no name is stored, with no compressed data after it.
    QTest::newRow("header only") << packed.left(10);
}

void TestFileMD5::unzipRejectsDamagedData()
{
    QFETCH(QByteArray, damaged);
    const QString source = writeFile(QStringLiteral("data.gz"), damaged);
    const QString target = tmp->filePath(QStringLiteral("data"));

    QVERIFY(!unzipFile(target, source));
    // Part of the content may have been unpacked before the damage is found, yet no target may
    // remain. The source has to stay as it was.
    QVERIFY(!QFile::exists(target));
    QCOMPARE(readAll(source), damaged);
}

void TestFileMD5::unzipMissingSourceLeavesEmptyTarget()
{
    const QString target = writeFile(QStringLiteral("data"), "old content");

    QVERIFY(!unzipFile(target, tmp->filePath(QStringLiteral("absent.gz"))));
    QVERIFY(QFile::exists(target));
    // Unlike with damaged data, the target stays here, but its old content is gone: the call fails
    // and still empties the file.
    QCOMPARE(QFileInfo(target).size(), qint64(0));
}

void TestFileMD5::unzipUncreatableTargetFails()
{
    const QString source = writeFile(QStringLiteral("data.gz"), gzip("content"));
    const QString target = tmp->filePath(QStringLiteral("no/such/dir/data"));

    // Missing directories are not created for the target, and the failure must not cost the
    // source.
    QVERIFY(!unzipFile(target, source));
    QVERIFY(!QFile::exists(target));
    QVERIFY(QFile::exists(source));
}

void TestFileMD5::unzipNonAsciiPaths()
{
    // Holds characters that take two and three bytes in UTF-8, so a path forced into Latin-1 on
    // the way would not reach the file.
    const QString dirName = QStringLiteral("Übersetzung – 日本語 ønsket");
    QVERIFY(QDir(tmp->path()).mkdir(dirName));
    const QByteArray content = sampleContent();
    const QString source = writeFile(dirName + QStringLiteral("/Größe.gz"), gzip(content));
    const QString target = tmp->filePath(dirName + QStringLiteral("/Größe"));

    QVERIFY(unzipFile(target, source));
    QCOMPARE(readAll(target), content);
    // Also sends the non-ASCII path through fileMd5(), which opens the file by name itself.
    QCOMPARE(
        fileMd5(target),
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileMD5)
#include "tst_filemd5.moc"

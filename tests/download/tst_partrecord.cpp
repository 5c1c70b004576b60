#include "download/partrecord.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>

// What a record read back says is in: bytes written but not yet synced count
// in the boot that wrote them (a killed run lost nothing it wrote), and only
// synced bytes count after a restart of the system.
class TestPartRecord : public QObject
{
    Q_OBJECT

private slots:
    void writtenBytesCountInTheirBootOnly();
};

void TestPartRecord::writtenBytesCountInTheirBootOnly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("copy");
    QFile copy(path);
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.close();
    constexpr qint64 size = 4 * 1000;
    const QString md5 = "0123456789abcdef0123456789abcdef";

    PartRecord record(size, 1000, md5);
    record.setDone(0);
    record.setBytesIn(1, 100);
    record.setBytesWritten(1, 700);
    record.setBytesWritten(2, 300); // nothing synced of it yet
    if (!record.store(path))
        QSKIP("no user extended attributes here");

    PartRecord read;
    QCOMPARE(PartRecord::read(path, size, md5, &read), PartRecord::State::Valid);
    QVERIFY(read.isDone(0));
    QCOMPARE(read.bytesIn(1), 700);
    QCOMPARE(read.bytesIn(2), 300);
    QCOMPARE(read.bytesIn(3), 0);

    // The same record as another boot left it.
    const QByteArray other = "kvlparts2 4000 1000 " + md5.toLatin1() +
                             " 00000000-0000-0000-0000-000000000000 1000 1:100:700,2:0:300";
    QCOMPARE(::setxattr(QFile::encodeName(path).constData(), "user.kvl.parts", other.constData(),
                        size_t(other.size()), 0),
             0);
    QCOMPARE(PartRecord::read(path, size, md5, &read), PartRecord::State::Valid);
    QCOMPARE(read.bytesIn(1), 100);
    QCOMPARE(read.bytesIn(2), 0);

    // Written behind what is synced, or past the part's end: no record.
    for (const QByteArray &under : {QByteArray("1:500:400"), QByteArray("1:100:1000")}) {
        const QByteArray bad = other.left(other.lastIndexOf(' ') + 1) + under;
        QCOMPARE(::setxattr(QFile::encodeName(path).constData(), "user.kvl.parts", bad.constData(),
                            size_t(bad.size()), 0),
                 0);
        QCOMPARE(PartRecord::read(path, size, md5, &read), PartRecord::State::Unusable);
    }
}

QTEST_GUILESS_MAIN(TestPartRecord)
#include "tst_partrecord.moc"

/*
 * Feeds the same pseudo-random bytes to Md5Digest in pieces and to QCryptographicHash in one go,
 * then compares the hex digests and the byte count.
 */
#include "transfer/md5digest.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

class TestMd5Digest : public QObject
{
    Q_OBJECT

private slots:
    void piecesGiveTheDigestOfTheWhole_data();
    void piecesGiveTheDigestOfTheWhole();
};

void TestMd5Digest::piecesGiveTheDigestOfTheWhole_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    // With size 0 the loop over the pieces does not run, so the result is taken without any
    // addData().
    QTest::newRow("nothing") << 0 << 1;
    QTest::newRow("one piece") << 1000 << 1000;
    QTest::newRow("bytes one by one") << 130 << 1;
    // Pieces that cut across MD5's 64-byte blocks.
    QTest::newRow("uneven pieces") << 100000 << 4099;
}

void TestMd5Digest::piecesGiveTheDigestOfTheWhole()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    QByteArray data(size, Qt::Uninitialized);
    // Seeded with the size, so that a row gets the same bytes on every run.
    QRandomGenerator generator{quint32(size)};
    for (char &c : data)
        c = char(generator.bounded(256));

    Md5Digest digest;
    QVERIFY(digest.isValid());
    // The last piece is cut to what is left: 100000 bytes in steps of 4099 end with 1624.
    for (int at = 0; at < size; at += piece)
        digest.addData(data.constData() + at, qMin(piece, size - at));
    QCOMPARE(digest.length(), qint64(size));
    QCOMPARE(digest.result(),
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
}

QTEST_GUILESS_MAIN(TestMd5Digest)
#include "tst_md5digest.moc"

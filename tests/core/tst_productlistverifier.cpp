/*
 * Tests the check of a product list against a minisign signature, with two key pairs and the
 * signatures generated at run time. The keys and the file to sign are made once, before the other
 * tests, which rely on them. Each table row signs that file anew, may then alter the signature or
 * the list handed over, and compares the exact reason text, where an empty reason means success.
 * The last test covers keys and signatures that cannot be read at all.
 */
#include "core/minisignpublickey.h"
#include "core/productlistverifier.h"
#include "tests/support/minisigntool.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace
{

// The version and type that verify() is asked to accept. The table rows repeat both values as
// literals in their comments and reasons, so they must be changed together.
const QString version = QStringLiteral("3042");
const QString type = QStringLiteral("client_linux_amd64");
const QByteArray list = QByteArrayLiteral("[files]\nkvlclient_linux_amd64=0123::5\n");

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // A short write counts as failure. The file is closed on return, so the data is there for the
    // signing step.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Changes one byte of the given line of a .minisig text, within its base64 or comment.
QByteArray changedLine(const QByteArray &signature, int line, int column)
{
    QList<QByteArray> lines = signature.split('\n');
    // Taken by reference, so that the edit lands in the list joined below. The line and column
    // must exist in the text; neither is checked here.
    QByteArray &text = lines[line];
    // An 'A' becomes 'B' and anything else becomes 'A', so the byte differs whatever stood there
    // before.
    text[column] = text.at(column) == 'A' ? 'B' : 'A';
    return lines.join('\n');
}

} // namespace

class TestProductListVerifier : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void minisignSignaturesAreChecked_data();
    void minisignSignaturesAreChecked();
    void keysAreReadLikeMinisign();

private:
    QTemporaryDir work;
    // The only key given to the verifier of the table test. Rows with signedByOther are signed by
    // the other pair instead.
    MinisignTool::KeyPair trusted;
    MinisignTool::KeyPair other;
};

void TestProductListVerifier::initTestCase()
{
    QVERIFY(work.isValid());
    trusted = MinisignTool::generate(work.path(), QStringLiteral("trusted"));
    other = MinisignTool::generate(work.path(), QStringLiteral("other"));
    // A failed key generation is seen by its empty public key, and stops here before rows fail for
    // unrelated reasons.
    QVERIFY2(!trusted.publicKey.isEmpty() && !other.publicKey.isEmpty(), "minisign -G failed");
    // This file keeps the unaltered list for the whole run. Rows vary only the bytes served to the
    // verifier, not the bytes signed.
    QVERIFY(writeAll(work.filePath(QStringLiteral("list.ini")), list));
}

void TestProductListVerifier::minisignSignaturesAreChecked_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("signedByOther");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("changedLine"); // -1 none; 2 the trusted comment
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QString>("reason"); // empty: verified; %1 the other key's id

    const QString good = QStringLiteral("version=3042 type=client_linux_amd64");
    QTest::newRow("prehashed") << false << false << good << -1 << list << QString();
    QTest::newRow("legacy") << true << false << good << -1 << list << QString();
    // The fields may come in any order, with extra spaces between them and with an unknown field
    // such as build.
    QTest::newRow("other fields and spacing")
        << false << false << QStringLiteral("type=client_linux_amd64  build=7 version=3042") << -1
        << list << QString();
    QTest::newRow("not expired yet")
        << false << false << good + QStringLiteral(" expires=2100-01-01T00:00:00Z") << -1 << list
        << QString();
    QByteArray changed = list;
    // Index 10 is the 'l' of "kvl", after the 8 bytes of "[files]" and its newline. The length
    // stays the same, so only the content can give the change away.
    changed[10] = 'X';
    QTest::newRow("list byte changed")
        << false << false << good << -1 << changed << QStringLiteral("signature does not match");
    QTest::newRow("legacy, list byte changed")
        << true << false << good << -1 << changed << QStringLiteral("signature does not match");
    QTest::newRow("list extended")
        << false << false << good << -1 << list + "x" << QStringLiteral("signature does not match");
    // The damaged comment no longer has a version field, yet the reason is about the comment's
    // signature: that is checked before the fields are used.
    QTest::newRow("trusted comment byte changed")
        << false << false << good << 2 << list << QStringLiteral("trusted comment does not match");
    QTest::newRow("untrusted key")
        << false << true << good << -1 << list << QStringLiteral("key id unknown: %1");
    QTest::newRow("other version")
        << false << false << QStringLiteral("version=3041 type=client_linux_amd64") << -1 << list
        << QStringLiteral("signed for version 3041 (expected 3042)");
    QTest::newRow("no version") << false << false << QStringLiteral("type=client_linux_amd64") << -1
                                << list
                                << QStringLiteral("signed for version (none) (expected 3042)");
    QTest::newRow("other type")
        << false << false << QStringLiteral("version=3042 type=client_windows") << -1 << list
        << QStringLiteral("signed for type client_windows (expected client_linux_amd64)");
    // This comment has neither version nor type. The reason names the version, which shows that it
    // is checked before the type.
    QTest::newRow("minisign's default comment")
        << false << false << QStringLiteral("timestamp:1797603610\tfile:list.ini") << -1 << list
        << QStringLiteral("signed for version (none) (expected 3042)");
    QTest::newRow("expired") << false << false
                             << good + QStringLiteral(" expires=2020-02-03T04:05:06Z") << -1 << list
                             << QStringLiteral("expired on 2020-02-03T04:05:06Z (now "
                                               "2026-06-01T12:00:00Z, check the clock)");
}

void TestProductListVerifier::minisignSignaturesAreChecked()
{
    QFETCH(bool, legacy);
    QFETCH(bool, signedByOther);
    QFETCH(QString, comment);
    QFETCH(int, changedLine);
    QFETCH(QByteArray, served);
    QFETCH(QString, reason);

    const QString signaturePath = work.filePath(QStringLiteral("list.ini.minisig"));
    // Without this, a signing step that wrote nothing could leave the signature of the previous
    // row to be read.
    QFile::remove(signaturePath);
    QVERIFY(MinisignTool::sign(signedByOther ? other : trusted,
                               work.filePath(QStringLiteral("list.ini")), signaturePath, comment,
                               legacy));
    QByteArray signature = readAll(signaturePath);
    if (changedLine >= 0)
        signature = ::changedLine(signature, changedLine, 20);

    const ProductListVerifier verifier({QString::fromLatin1(trusted.publicKey)});
    // A fixed time keeps the expiry rows independent of the machine's clock. It is also the "now"
    // that the reason of the expired row spells out.
    const QDateTime now(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());
    const ProductListVerifier::Result result =
        verifier.verify(served, signature, version, type, now);
    // The key id differs on each run, so the row holds a place marker. The test for it avoids the
    // warning QString::arg() prints when there is none.
    if (reason.contains(QLatin1String("%1")))
        reason = reason.arg(other.keyId);
    // Compared first, so that a failure shows the reason text and not just a wrong flag.
    QCOMPARE(result.reason, reason);
    QCOMPARE(result.verified, reason.isEmpty());
    // A refused list reports no key id, even where the signature itself was made by the trusted
    // key.
    QCOMPARE(result.keyId, reason.isEmpty() ? trusted.keyId : QString());
}

void TestProductListVerifier::keysAreReadLikeMinisign()
{
    const ProductListVerifier verifier({QStringLiteral("not a key"),
                                        QString::fromLatin1(other.publicKey),
                                        QStringLiteral(" ") + trusted.publicKey + " "});
    // Only the two readable keys are listed, in the order given, so the second string is at index
    // 0. The spaces around the third do not matter.
    QCOMPARE(verifier.trustedKeys().size(), 2);
    QCOMPARE(verifier.trustedKeys().at(0).keyIdText(), other.keyId);
    QCOMPARE(verifier.trustedKeys().at(1).keyIdText(), trusted.keyId);
    QVERIFY(!ProductListVerifier(QStringList()).hasKeys());
    // A key that does not read is never dropped: the verifier then refuses
    // every list, also one signed by a usable key beside it.
    QCOMPARE(verifier.firstUnusableKey(), QStringLiteral("not a key"));
    // An unreadable key still counts as a key, so a typo is not mistaken for an empty key list.
    QVERIFY(ProductListVerifier({QStringLiteral("RWQtypo")}).hasKeys());
    const ProductListVerifier usable({QString::fromLatin1(trusted.publicKey)});
    QVERIFY(usable.firstUnusableKey().isEmpty());
    QVERIFY(ProductListVerifier::isUsableKey(QStringLiteral(" ") + trusted.publicKey));
    QVERIFY(!ProductListVerifier::isUsableKey(QString::fromLatin1(trusted.publicKey.left(40))));
    // The signature "x" is unusable too, but the key is reported: keys are checked before the
    // signature is looked at.
    QCOMPARE(verifier.verify(list, "x", version, type).reason,
             QStringLiteral("unusable trusted key not a key"));
    // The id bytes are read as a little-endian number and shown in hex without leading zeros: 15
    // 0f 00 and so on is 0xF15.
    QCOMPARE(MinisignPublicKey::keyIdText(QByteArray::fromHex("150f000000000000")),
             QStringLiteral("F15"));
    // A truncated key, or one of another algorithm, is no key.
    QVERIFY(!MinisignPublicKey::fromBase64(trusted.publicKey.left(40)).isValid());
    // The first characters encode the algorithm, so this key keeps its full length and fails on
    // the algorithm alone.
    QVERIFY(!MinisignPublicKey::fromBase64(QByteArray("RX") + trusted.publicKey.mid(2)).isValid());

    const ProductListVerifier::Result missing = usable.verify(list, {}, version, type);
    QCOMPARE(missing.reason, QStringLiteral("signature missing"));
    // An error page served in place of the signature gets a reason of its own, distinct from an
    // absent signature.
    const ProductListVerifier::Result html =
        usable.verify(list, "<html>404 Not Found</html>\n", version, type);
    QCOMPARE(html.reason, QStringLiteral("signature malformed"));
    QVERIFY(!html.verified);
}

QTEST_GUILESS_MAIN(TestProductListVerifier)
#include "tst_productlistverifier.moc"

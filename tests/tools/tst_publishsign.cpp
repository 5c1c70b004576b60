/*
 * Runs the publisher as a separate process on a small tree and checks its exit code, its messages
 * and the files it leaves when signing with good keys, bad keys or none. initTestCase() makes the
 * two key pairs once, while init() gives each row a new tree and output path. publish() controls
 * the password variable and takes away the terminal, so neither the caller's shell nor a prompt
 * can sway a run. Good signatures must satisfy both minisign and ProductListVerifier.
 */
#include "core/productlistverifier.h"
#include "tests/support/minisigntool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace
{

const QString clientType = QStringLiteral("client_linux_amd64");
const QByteArray password = QByteArrayLiteral("correct horse");

// The -1 stays, with both texts empty, when the publisher can't be started, crashes or runs out of
// time.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Without a controlling terminal, so that nothing can ask for a password.
Run publish(const QStringList &arguments, const QByteArray &signPassword = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set in the shell that runs the tests would otherwise reach the rows that give
    // none.
    environment.remove(QStringLiteral("KVL_SIGN_PASSWORD"));
    // Null means no variable at all; an empty but non-null password would still be set.
    if (!signPassword.isNull())
        environment.insert(QStringLiteral("KVL_SIGN_PASSWORD"), QString::fromUtf8(signPassword));
    process.setProcessEnvironment(environment);
    // Runs in the child between fork and exec. The new session has no controlling terminal, so
    // opening /dev/tty fails even when the tests were started from one.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(QStringLiteral(KVL_PUBLISH), arguments);
    Run run;
    // After two minutes the wait gives up, and the destructor of process kills a publisher that is
    // still running.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// An unreadable file looks the same as an empty one, so callers notice it only in their later
// checks.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestPublishSign : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void signatureVerifiesWithMinisign_data();
    void signatureVerifiesWithMinisign();
    void badKeysPublishNothing_data();
    void badKeysPublishNothing();
    void unsignedSummarySaysSo();

private:
    // Shared by all rows, so its key files are only read; the damaged key is a changed copy in
    // work.
    QTemporaryDir keys;
    MinisignTool::KeyPair plainKey;
    MinisignTool::KeyPair protectedKey;
    std::unique_ptr<QTemporaryDir> work;
    QString tree;
    QString out;
};

void TestPublishSign::initTestCase()
{
    QVERIFY(keys.isValid());
    plainKey = MinisignTool::generate(keys.path(), QStringLiteral("plain"));
    protectedKey = MinisignTool::generate(keys.path(), QStringLiteral("protected"), password);
    QVERIFY2(!plainKey.publicKey.isEmpty() && !protectedKey.publicKey.isEmpty(),
             "minisign -G failed");
}

void TestPublishSign::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    tree = work->filePath(QStringLiteral("tree"));
    // Only a path. The directory isn't created here, so badKeysPublishNothing() can take its
    // absence to mean that nothing was written.
    out = work->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/lib")));
    QFile file(tree + QLatin1String("/lib/libkvl.so"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5000, 'k'));
}

void TestPublishSign::signatureVerifiesWithMinisign_data()
{
    QTest::addColumn<bool>("withPassword");
    QTest::addColumn<int>("expiresDays"); // 0 for none
    QTest::newRow("unencrypted key") << false << 0;
    QTest::newRow("unencrypted key, expiring") << false << 2;
    QTest::newRow("password from the environment") << true << 0;
}

void TestPublishSign::signatureVerifiesWithMinisign()
{
    QFETCH(bool, withPassword);
    QFETCH(int, expiresDays);
    const MinisignTool::KeyPair &key = withPassword ? protectedKey : plainKey;

    QStringList arguments = {QStringLiteral("--quiet"), QStringLiteral("--sign-key"),
                             key.secretKeyFile};
    if (expiresDays > 0)
        arguments << QStringLiteral("--expires-days") << QString::number(expiresDays);
    arguments << tree << out << QStringLiteral("3042") << clientType;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Run run = publish(arguments, withPassword ? password : QByteArray());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    const QString ini = out + QLatin1String("/3042/") + clientType + QLatin1String(".ini");
    QString output;
    QVERIFY2(MinisignTool::verify(key, ini, ini + QLatin1String(".minisig"), &output),
             qPrintable(output));
    QString expected = QStringLiteral("Trusted comment: version=3042 type=") + clientType;
    if (expiresDays > 0) {
        // Only the last three characters of the date are left out of the comparison; the rest must
        // match.
        const QString expires = QStringLiteral(" expires=") +
                                ProductListVerifier::dateText(before.addDays(expiresDays));
        // The publisher read the clock a moment after this test did.
        QVERIFY2(output.contains(expected + expires.left(expires.size() - 3)), qPrintable(output));
    } else {
        // The line end right after the type shows that no expiry follows; the expected text alone
        // would also match a signature that has one.
        QVERIFY2(output.contains(expected + QLatin1Char('\n')), qPrintable(output));
    }

    const ProductListVerifier verifier({QString::fromLatin1(key.publicKey)});
    const ProductListVerifier::Result result = verifier.verify(
        readAll(ini), readAll(ini + QLatin1String(".minisig")), QStringLiteral("3042"), clientType);
    QVERIFY2(result.verified, qPrintable(result.reason));
    QCOMPARE(result.keyId, key.keyId);
    // The summary names the key as minisign does, and the expiry.
    const QString signedLine = QStringLiteral("  signed:    key ") + key.keyId;
    if (expiresDays > 0)
        QVERIFY2(run.out.contains(signedLine + QStringLiteral(", expires ")), qPrintable(run.out));
    else
        QVERIFY2(run.out.contains(signedLine + QLatin1Char('\n')), qPrintable(run.out));
}

void TestPublishSign::unsignedSummarySaysSo()
{
    const Run run =
        publish({QStringLiteral("--quiet"), tree, out, QStringLiteral("3043"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("  signed:    no (unsigned")), qPrintable(run.out));
    QVERIFY(
        !QFile::exists(out + QLatin1String("/3043/") + clientType + QLatin1String(".ini.minisig")));
}

// The keyFile values are codes, not file names. badKeysPublishNothing() turns each into a path and
// puts that path in place of %1 in the message.
void TestPublishSign::badKeysPublishNothing_data()
{
    QTest::addColumn<QString>("keyFile"); // empty: the protected key
    QTest::addColumn<QByteArray>("keyContent");
    QTest::addColumn<QByteArray>("signPassword"); // null: none given
    QTest::addColumn<QString>("message");

    QTest::newRow("wrong password") << QString() << QByteArray() << QByteArray("battery staple")
                                    << QStringLiteral("wrong password for %1");
    // Relies on the new session in publish(); with a terminal at hand the publisher could wait for
    // an answer instead.
    QTest::newRow("no password, no terminal")
        << QString() << QByteArray() << QByteArray()
        << QStringLiteral("%1 is password-protected: set KVL_SIGN_PASSWORD or run on a terminal");
    QTest::newRow("public key given") << QStringLiteral("pub") << QByteArray() << QByteArray()
                                      << QStringLiteral("%1 is not a minisign secret key");
    QTest::newRow("missing file") << QStringLiteral("missing") << QByteArray() << QByteArray()
                                  << QStringLiteral("cannot read the key file %1");
    QTest::newRow("damaged key") << QStringLiteral("damaged") << QByteArray() << QByteArray()
                                 << QStringLiteral("%1 is damaged");
}

void TestPublishSign::badKeysPublishNothing()
{
    QFETCH(QString, keyFile);
    QFETCH(QByteArray, signPassword);
    QFETCH(QString, message);

    QString keyPath = protectedKey.secretKeyFile;
    if (keyFile == QLatin1String("pub")) {
        keyPath = plainKey.publicKeyFile;
    } else if (keyFile == QLatin1String("missing")) {
        keyPath = work->filePath(QStringLiteral("missing.key"));
    } else if (keyFile == QLatin1String("damaged")) {
        // One byte of the unencrypted secret changed: the seed no longer
        // gives the public half stored beside it.
        QList<QByteArray> lines = readAll(plainKey.secretKeyFile).split('\n');
        QByteArray key = QByteArray::fromBase64(lines.at(1));
        // Flipping one bit is sure to change the byte and keeps the length, so the file still has
        // the form of a key.
        key[80] = static_cast<char>(key.at(80) ^ 1);
        lines[1] = key.toBase64();
        keyPath = work->filePath(QStringLiteral("damaged.key"));
        // Closed at the end of this block, so the publisher finds the complete file.
        QFile file(keyPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(lines.join('\n'));
    }

    const Run run = publish({QStringLiteral("--quiet"), QStringLiteral("--sign-key"), keyPath, tree,
                             out, QStringLiteral("3042"), clientType},
                            signPassword);
    // Exactly 1, not just non-zero: a crash or timeout gives -1 and must not count as a refusal.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message.arg(keyPath)), qPrintable(run.err));
    // Hidden entries count too, so a leftover file with a leading dot is found. An output
    // directory that was created but stayed empty is accepted.
    QVERIFY2(!QFileInfo::exists(out) ||
                 QDir(out).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             "something was written");
}

QTEST_GUILESS_MAIN(TestPublishSign)
#include "tst_publishsign.moc"

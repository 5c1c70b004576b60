/*
 * Runs kvl-publish as a child process and checks the announcement it leaves in the output
 * directory, both through MinisignTool and through LatestAnnouncement. One key pair serves the
 * whole run, while init() gives every test row a new work directory with a tree of one file. The
 * tests then publish or re-announce with or without the signing options and look at the exit code,
 * the error text and the files.
 */
#include "core/latestannouncement.h"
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

// exitCode stays -1 when the program doesn't start, crashes or takes longer than two minutes, and
// so matches none of the codes 0, 1 and 2 that the tests expect.
struct Run {
    int exitCode = -1;
    QString err;
};

Run publish(const QStringList &arguments)
{
    QProcess process;
    // Runs in the child before the program starts. A new session has no controlling terminal, so a
    // password prompt through /dev/tty fails instead of holding up the test.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start(QStringLiteral(KVL_PUBLISH), QStringList{QStringLiteral("--quiet")} + arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// A missing file reads as empty, which the comparisons with a version line below don't accept.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// kvl-publish's TYPE.latest: written after a version, rewritten by --announce.
class TestPublishAnnounce : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void signedAnnouncementVerifies_data();
    void signedAnnouncementVerifies();
    void unsignedAnnouncementHasNoSignature();
    void reannounceRefusesUnpublishedVersion();

private:
    // Worked out on each call, because `out` changes with every init().
    QString latest() const
    {
        return out + QLatin1Char('/') + LatestAnnouncement::fileName(clientType);
    }
    QString latestSignature() const { return latest() + QStringLiteral(".minisig"); }
    QStringList signing() const { return {QStringLiteral("--sign-key"), key.secretKeyFile}; }

    // Holds the file that key.secretKeyFile names, so it has to last as long as the key is used.
    QTemporaryDir keys;
    MinisignTool::KeyPair key;
    // A pointer, so that init() can replace it; the replaced object deletes its directory with all
    // its files.
    std::unique_ptr<QTemporaryDir> work;
    QString tree;
    QString out;
};

void TestPublishAnnounce::initTestCase()
{
    QVERIFY(keys.isValid());
    key = MinisignTool::generate(keys.path(), QStringLiteral("announce"));
    QVERIFY2(!key.publicKey.isEmpty(), "minisign -G failed");
}

void TestPublishAnnounce::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    tree = work->filePath(QStringLiteral("tree"));
    // Just a path: the directory is not made here, so the first publish has to create it.
    out = work->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(tree));
    QFile file(tree + QLatin1String("/kvlclient_linux_amd64"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("client");
}

void TestPublishAnnounce::signedAnnouncementVerifies_data()
{
    // Versions published in order, then optionally "--announce V" with its days.
    QTest::addColumn<QStringList>("versions");
    QTest::addColumn<QString>("reannounce");
    QTest::addColumn<int>("days"); // 0: the default
    QTest::addColumn<QString>("announced");

    QTest::newRow("one version, 7 days") << QStringList{"12"} << "" << 0 << "12";
    QTest::newRow("a later version replaces it") << QStringList{"12", "13"} << "" << 0 << "13";
    // The announcement follows the highest version, not the last one published: 12 after 13 leaves
    // 13. Only an explicit --announce moves it back, as in the last row.
    QTest::newRow("an earlier one published late leaves it")
        << QStringList{"13", "12"} << "" << 0 << "13";
    QTest::newRow("re-announced for 30 days") << QStringList{"12"} << "12" << 30 << "12";
    QTest::newRow("re-announced back to an earlier one")
        << QStringList{"12", "13"} << "12" << 0 << "12";
}

void TestPublishAnnounce::signedAnnouncementVerifies()
{
    QFETCH(QStringList, versions);
    QFETCH(QString, reannounce);
    QFETCH(int, days);
    QFETCH(QString, announced);

    // The same signing key and days go to publishing and to re-announcing, so the checks at the
    // end hold for both.
    QStringList options = signing();
    if (days > 0)
        options << QStringLiteral("--expires-days") << QString::number(days);
    for (const QString &version : versions) {
        const Run run = publish(options + QStringList{tree, out, version, clientType});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }
    // Both files are removed first, so the checks below can pass only if --announce writes them
    // itself. Otherwise the files from publishing could satisfy the row that announces 12 again.
    if (!reannounce.isEmpty()) {
        // Without the tree and the version: just the announcement is written.
        QVERIFY(QFile::remove(latest()) && QFile::remove(latestSignature()));
        const Run run = publish(
            options + QStringList{QStringLiteral("--announce"), reannounce, out, clientType});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    }

    QCOMPARE(readAll(latest()), QByteArray("version=" + announced.toLatin1() + "\n"));
    QString output;
    QVERIFY2(MinisignTool::verify(key, latest(), latestSignature(), &output), qPrintable(output));
    // The signature covers the trusted comment too, so version, type and expiry can't be changed
    // without breaking it.
    QVERIFY2(output.contains(QStringLiteral("Trusted comment: latest version=%1 type=%2 expires=")
                                 .arg(announced, clientType)),
             qPrintable(output));

    const ProductListVerifier verifier({QString::fromLatin1(key.publicKey)});
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int validDays = days > 0 ? days : 7;
    // The time is a parameter, so expiry can be tested without waiting for it.
    const auto check = [&](const QDateTime &at) {
        return LatestAnnouncement::verify(verifier, readAll(latest()), readAll(latestSignature()),
                                          clientType, at);
    };
    QCOMPARE(check(now).version, announced);
    // `now` is taken after publishing, so the expiry lies slightly before now + 7 days. A margin
    // of 60 seconds on each side absorbs that: 7 days less a minute must pass, 7 days and a minute
    // must be expired.
    QCOMPARE(check(now.addDays(validDays).addSecs(-60)).version, announced);
    QVERIFY(check(now.addDays(validDays).addSecs(60)).reason.startsWith("expired on"));
    // Tests the read bit for others alone; the remaining permissions are left open.
    QCOMPARE(QFile(latest()).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);
}

void TestPublishAnnounce::unsignedAnnouncementHasNoSignature()
{
    // The signed run comes first so that there is a signature file for the unsigned run to remove.
    Run run = publish(signing() + QStringList{tree, out, QStringLiteral("5"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(QFile::exists(latestSignature()));
    // Unsigned from now on: the old signature would not fit the new text.
    run = publish({tree, out, QStringLiteral("6"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(readAll(latest()), QByteArray("version=6\n"));
    QVERIFY(!QFile::exists(latestSignature()));
}

void TestPublishAnnounce::reannounceRefusesUnpublishedVersion()
{
    Run run = publish(signing() + QStringList{tree, out, QStringLiteral("5"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Kept to show at the end that the three refused runs left the signature untouched.
    const QByteArray before = readAll(latestSignature());

    run = publish(signing() +
                  QStringList{QStringLiteral("--announce"), QStringLiteral("9"), out, clientType});
    // Status 1 stands for a well-formed request that can't be met, here an unpublished version.
    // Status 2 is for wrong arguments: x5 is no version number, and --announce takes no tree.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("9 is not published")), qPrintable(run.err));
    run = publish({QStringLiteral("--announce"), QStringLiteral("x5"), out, clientType});
    QCOMPARE(run.exitCode, 2);
    run = publish({QStringLiteral("--announce"), QStringLiteral("5"), tree, out, clientType});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(readAll(latest()), QByteArray("version=5\n"));
    QCOMPARE(readAll(latestSignature()), before);
}

QTEST_GUILESS_MAIN(TestPublishAnnounce)
#include "tst_publishannounce.moc"

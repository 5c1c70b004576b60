/*
 * Runs the latest-version lookup against real servers: a kvl-versiond process that reports 7 over
 * UDP, and nginx mirrors that may hold an announcement of 9, so the number shows which source
 * decided. A test puts an announcement into the mirror with announce(), writes the ini files with
 * writeInstallation() and calls ask(); the notes of the outcome tell why a version was taken. The
 * signing keys last for the whole run, while the working directory and its nginx are renewed by
 * init() before each test function and data row.
 */
#include "app/latestversionlookup.h"
#include "core/latestannouncement.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/minisigntool.h"
#include "tests/support/versionserverfixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

const QString clientType = QStringLiteral("client_linux_amd64");

// What a mirror holds as TYPE.latest.
enum class Announcement { None, Signed, Unsigned, Expired, OtherType, ForList, OtherKey, TooLarge };
// The version server: kvl-versiond answering, or nobody on the port.
enum class Udp { Answers, Absent };

// kvl-versiond on a free port of 127.0.0.1.
class VersionDaemon
{
public:
    // Asks the process to end and waits up to five seconds, so that it is gone before the QProcess
    // member is destroyed.
    ~VersionDaemon()
    {
        process.terminate();
        process.waitForFinished(5000);
    }

    quint16 start(const QString &versions)
    {
        process.start(QStringLiteral(KVL_VERSIOND), {QStringLiteral("--port"), QStringLiteral("0"),
                                                     QStringLiteral("--versions"), versions});
        static const QRegularExpression listening(QStringLiteral("listening on [0-9.]+:(\\d+)"));
        // Kept across reads, so that text split between two of them can still match.
        QString log;
        while (process.waitForReadyRead(10000)) {
            log += QString::fromUtf8(process.readAll());
            const QRegularExpressionMatch match = listening.match(log);
            if (match.hasMatch())
                return match.captured(1).toUShort();
        }
        return 0;
    }

private:
    QProcess process;
};

// The UTC day this many days from now, in the form an announcement's expires field takes. A
// negative count gives a past day: -1 is yesterday.
QString dateIn(int days)
{
    return ProductListVerifier::dateText(QDateTime::currentDateTimeUtc().addDays(days));
}

} // namespace
Q_DECLARE_METATYPE(Announcement)
Q_DECLARE_METATYPE(Udp)

// The latest version from kvl-versiond and the mirrors' TYPE.latest (nginx).
class TestLatestVersion : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void choosesVersion_data();
    void choosesVersion();
    void neitherAnswersNamesWhomItAsked();
    void failsOverToTheNextMirror();

private:
    // Writes TYPE.latest (version 9) of the given kind into the mirror.
    bool announce(Announcement kind);
    void writeInstallation(const QStringList &mirrorUrls, bool trusted);
    LatestVersionLookup::Outcome ask(Udp udp);

    QTemporaryDir keys;
    MinisignTool::KeyPair key;
    // Signs for the OtherKey kind. Its public half isn't written to update.ini, so the lookup
    // can't know it.
    MinisignTool::KeyPair otherKey;
    // Declared before web, so that at destruction nginx stops first, while the directory it serves
    // still exists.
    std::unique_ptr<QTemporaryDir> work;
    QString mirror;
    QString root;
    std::unique_ptr<NginxServer> web;
};

void TestLatestVersion::initTestCase()
{
    QVERIFY(keys.isValid());
    key = MinisignTool::generate(keys.path(), QStringLiteral("publisher"));
    otherKey = MinisignTool::generate(keys.path(), QStringLiteral("stranger"));
    // An empty public key is the sign that generating the pair failed.
    QVERIFY2(!key.publicKey.isEmpty() && !otherKey.publicKey.isEmpty(), "minisign -G failed");
}

void TestLatestVersion::init()
{
    // A new directory for each row, so that an announcement written for an earlier row can't be
    // found by a later one.
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    mirror = work->filePath(QStringLiteral("mirror"));
    root = work->filePath(QStringLiteral("installation"));
    QVERIFY(QDir().mkpath(mirror) && QDir().mkpath(root));
    // nginx starts on a mirror that is still empty; announce() adds its files while the server
    // runs.
    web = std::make_unique<NginxServer>(mirror);
    QVERIFY2(web->start(), qPrintable(web->errorString()));
}

// Returns whether the files could be written; None writes nothing and succeeds. The signed kinds
// differ in a single point, the comment or the key, so that a refusal has one possible cause.
bool TestLatestVersion::announce(Announcement kind)
{
    if (kind == Announcement::None)
        return true;
    const QString text = mirror + QLatin1Char('/') + LatestAnnouncement::fileName(clientType);
    QFile file(text);
    // "version=9\n" is ten bytes long; a shorter write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write("version=9\n") != 10)
        return false;
    // Added to the ten bytes already written, this makes the file ten bytes larger than the limit.
    if (kind == Announcement::TooLarge)
        file.write(QByteArray(LatestAnnouncement::maxFileSize, '#'));
    // Closing flushes the buffer, so that the signing tool reads the complete file.
    file.close();
    QString comment =
        QStringLiteral("latest version=9 type=%1 expires=%2").arg(clientType, dateIn(7));
    // No signature is written for these two. For TooLarge the row expects the note on the size,
    // not one on the missing signature.
    if (kind == Announcement::Unsigned || kind == Announcement::TooLarge)
        return true;
    if (kind == Announcement::Expired)
        comment = QStringLiteral("latest version=9 type=%1 expires=%2").arg(clientType, dateIn(-1));
    if (kind == Announcement::OtherType)
        comment = QStringLiteral("latest version=9 type=client_windows expires=%1").arg(dateIn(7));
    // A product list's signature of the same bytes is no announcement.
    if (kind == Announcement::ForList)
        comment = QStringLiteral("version=9 type=%1 expires=%2").arg(clientType, dateIn(7));
    // With OtherKey the comment is the valid one, so nothing but the signer is wrong.
    return MinisignTool::sign(kind == Announcement::OtherKey ? otherKey : key, text,
                              text + QStringLiteral(".minisig"), comment);
}

// Lists the mirrors as m0, m1 and so on, in the order given, and stores each URL in a group of
// that name. With trusted set, the publisher's public key goes into update.ini. QSettings writes
// its changes when destroyed, so the files are on disk once this function returns.
void TestLatestVersion::writeInstallation(const QStringList &mirrorUrls, bool trusted)
{
    QSettings mirrors(root + QStringLiteral("/mirrors.ini"), QSettings::IniFormat);
    mirrors.beginWriteArray(QStringLiteral("mirrors"));
    for (int i = 0; i < mirrorUrls.size(); ++i) {
        mirrors.setArrayIndex(i);
        mirrors.setValue(QStringLiteral("mirror"), QStringLiteral("m%1").arg(i));
    }
    // Ends the array before the URLs are set; otherwise their keys would land below the mirrors
    // array instead of in groups of their own.
    mirrors.endArray();
    for (int i = 0; i < mirrorUrls.size(); ++i)
        mirrors.setValue(QStringLiteral("m%1/url").arg(i), mirrorUrls.at(i));
    if (trusted) {
        QSettings update(root + QStringLiteral("/update.ini"), QSettings::IniFormat);
        update.setValue(QStringLiteral("update/publickey"), QString::fromLatin1(key.publicKey));
    }
}

// Asks with the daemon answering 7 or with nobody on the port. The daemon is a local object, so it
// lives for this one lookup and has ended when the outcome is returned.
LatestVersionLookup::Outcome TestLatestVersion::ask(Udp udp)
{
    VersionDaemon daemon;
    LatestVersionLookup::Sources sources;
    sources.host = "127.0.0.1";
    sources.rootPath = root;
    sources.port = udp == Udp::Answers ? daemon.start(QStringLiteral("7,0,0"))
                                       : VersionServerFixture::unusedPort();
    // The warning puts the cause into the test log; the lookup goes ahead all the same.
    if (sources.port == 0)
        qWarning("kvl-versiond did not start");
    return LatestVersionLookup::ask(sources, clientType);
}

void TestLatestVersion::choosesVersion_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<Announcement>("announcement");
    QTest::addColumn<Udp>("udp");
    QTest::addColumn<QString>("version");
    // Each must be in the notes.
    QTest::addColumn<QStringList>("notes");

    // The server says 7, the announcement 9.
    // clang-format off
    QTest::newRow("key: signed beats a lower server (freeze)")
        << true << Announcement::Signed << Udp::Answers << "9"
        << QStringList{"from the signed announcement", "answered 7, lower than the signed announcement: ignored"};
    // The announcement alone is enough, but the notes still record that the server was asked in
    // vain.
    QTest::newRow("key: signed, no server")
        << true << Announcement::Signed << Udp::Absent << "9"
        << QStringList{"from the signed announcement", "did not answer"};
    // With a key configured, an unsigned 9 doesn't beat the server's 7, although it is higher.
    QTest::newRow("key: unsigned refused")
        << true << Announcement::Unsigned << Udp::Answers << "7"
        << QStringList{"not taken: signature missing", "No mirror has a signed announcement"};
    QTest::newRow("key: expired refused")
        << true << Announcement::Expired << Udp::Answers << "7"
        << QStringList{"not taken: expired on"};
    // The signature is genuine and the date valid; the type named in the signed comment is what
    // rules it out.
    QTest::newRow("key: wrong type refused")
        << true << Announcement::OtherType << Udp::Answers << "7"
        << QStringList{"not taken: signed for type client_windows"};
    // This comment lacks the leading word "latest" that marks an announcement.
    QTest::newRow("key: a list's signature refused")
        << true << Announcement::ForList << Udp::Answers << "7"
        << QStringList{"not taken: signed as no announcement"};
    QTest::newRow("key: unknown signer refused")
        << true << Announcement::OtherKey << Udp::Answers << "7"
        << QStringList{"not taken: key id unknown"};
    QTest::newRow("key: larger than 4 KiB refused")
        << true << Announcement::TooLarge << Udp::Answers << "7"
        << QStringList{"not taken: larger than 4 KiB"};
    QTest::newRow("key: no announcement, the server's answer")
        << true << Announcement::None << Udp::Answers << "7"
        << QStringList{"No mirror has a signed announcement of the latest version: the version server's answer 7 is taken"};
    // Without a key the server has precedence, so 7 is taken although the mirror offers an
    // unsigned 9.
    QTest::newRow("no key: the server decides")
        << false << Announcement::Unsigned << Udp::Answers << "7"
        << QStringList{"Latest version 7 from the version server"};
    // An unsigned announcement is taken here because there is neither a key nor an answer from the
    // server.
    QTest::newRow("no key: unsigned stands in for a silent server")
        << false << Announcement::Unsigned << Udp::Absent << "9"
        << QStringList{"from the unsigned announcement", "did not answer"};
    // clang-format on
}

void TestLatestVersion::choosesVersion()
{
    QFETCH(bool, trusted);
    QFETCH(Announcement, announcement);
    QFETCH(Udp, udp);
    QFETCH(QString, version);
    QFETCH(QStringList, notes);

    QVERIFY(announce(announcement));
    writeInstallation({web->baseUrl()}, trusted);
    const LatestVersionLookup::Outcome outcome = ask(udp);
    // Joined into one text, so that an expected fragment may stand in any note, and the whole log
    // is shown when a check fails.
    const QString log = outcome.notes.join(QLatin1Char('\n'));
    QVERIFY2(outcome.answered, qPrintable(log));
    QCOMPARE(outcome.versionText, version);
    for (const QString &note : notes)
        QVERIFY2(log.contains(note), qPrintable(log));
}

void TestLatestVersion::neitherAnswersNamesWhomItAsked()
{
    for (const bool trusted : {true, false}) {
        writeInstallation({web->baseUrl()}, trusted);
        const LatestVersionLookup::Outcome outcome = ask(Udp::Absent);
        QVERIFY(!outcome.answered);
        // The failure text has to name the server, the mirror and the command form that gives type
        // and version by hand.
        for (const QString &part :
             {QStringLiteral("127.0.0.1"), web->baseUrl(), QStringLiteral("update TYPE VERSION")})
            QVERIFY2(outcome.failure.contains(part), qPrintable(outcome.failure));
    }
}

void TestLatestVersion::failsOverToTheNextMirror()
{
    // The first mirror refuses connections, the second serves no
    // announcement, the third a signed one.
    QTemporaryDir empty;
    // Declared after its directory, so the server stops before the directory is removed.
    NginxServer bare(empty.path());
    QVERIFY2(bare.start(), qPrintable(bare.errorString()));
    QVERIFY(announce(Announcement::Signed));
    writeInstallation({QStringLiteral("http://127.0.0.1:1/"), bare.baseUrl(), web->baseUrl()},
                      true);
    const LatestVersionLookup::Outcome outcome = ask(Udp::Answers);
    const QString log = outcome.notes.join(QLatin1Char('\n'));
    QCOMPARE(outcome.versionText, QStringLiteral("9"));
    QVERIFY2(log.contains(QStringLiteral("from http://127.0.0.1:1/ not taken")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("from %1 not taken").arg(bare.baseUrl())),
             qPrintable(log));
    // Shows that the second mirror was really asked for the file and not skipped after the first
    // one failed.
    QVERIFY(bare.requestedPaths().contains(QStringLiteral("/client_linux_amd64.latest")));
    // The version alone doesn't tell where it came from; this note ties it to the third mirror.
    QVERIFY2(log.contains(QStringLiteral("signed announcement on %1").arg(web->baseUrl())),
             qPrintable(log));
}

// Needs no display: the macro creates a QCoreApplication.
QTEST_GUILESS_MAIN(TestLatestVersion)
#include "tst_latestversion.moc"

// Reading "mirrors.ini" and the group "update" of "update.ini".

#include "download/productdownloadsession.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// Writes one INI file into the test's directory and returns its full path, which is what the
// session parameters take. Returns a null QString if the file can't be opened. Calling it again
// with the same name replaces the old text, which two tests use to read the same path twice with
// different content.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    // The QFile is local, so its destructor flushes and closes the file before the caller gets the
    // path. A session reading it straight afterwards sees the whole text.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text);
    return path;
}
} // namespace

// Every test builds its own temporary directory, writes the INI files there and passes their paths
// on. No server is needed: the http and ftp addresses are only parsed, and the two tests that
// start an update use a URL scheme that is refused before a connection could be made.
class TestSessionSetup : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with the test of the same name through the _data suffix. It fills
    // the table and is not run as a test of its own.
    void readsMirrorsAndUpdateSettings_data();
    void readsMirrorsAndUpdateSettings();
    void relativeCaBundleIsBesideUpdateIni();
    void neverStartedSessionIsDestroyedQuietly();
    void unknownSchemesCountAsFailedConnections();
    void settingsWithoutMirrorsTellWhy();
    void cancelEndsOnceAsCancelled();
};

// Each row gives the two INI texts and the default stream count, then what the session must
// report. The four lists hold one entry per expected mirror, in mirror order, so they have to be
// of equal length.
void TestSessionSetup::readsMirrorsAndUpdateSettings_data()
{
    QTest::addColumn<QByteArray>("mirrorsIni");
    QTest::addColumn<QByteArray>("updateIni"); // empty: no update.ini path given
    QTest::addColumn<int>("defaultStreams");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QList<int>>("retries");
    QTest::addColumn<QList<int>>("timeouts");
    QTest::addColumn<int>("streams");
    QTest::addColumn<QString>("proxy");

    // The names are stored as a QSettings array: a size, then entries numbered from 1. Each name
    // is also the group that holds that mirror's own keys.
    const QByteArray twoMirrors = "[mirrors]\nsize=2\n1\\mirror=a\n2\\mirror=b\n"
                                  "[a]\nurl=http://127.0.0.1:1/pub/\n"
                                  "[b]\nurl=ftp://127.0.0.1:2/pub\n";
    // The version is appended behind exactly one slash, so "pub/" and "pub" both end as "pub/12".
    const QStringList twoUrls = {"http://127.0.0.1:1/pub/12", "ftp://127.0.0.1:2/pub/12"};

    QTest::newRow("url with and without slash, defaults")
        << twoMirrors << QByteArray() << 4 << true << QStringList{"a", "b"} << twoUrls
        << QList<int>{5, 5} << QList<int>{15, 15} << 4 << QString();

    // The size key decides how many mirrors there are, not the entries present. The third one gets
    // an empty name and, having no url, just "/12".
    QTest::newRow("count 3 with two names")
        << QByteArray("[mirrors]\nsize=3\n1\\mirror=a\n2\\mirror=b\n"
                      "[a]\nurl=http://h/a\n[b]\nurl=http://h/b\n")
        << QByteArray() << 1 << true << QStringList{"a", "b", ""}
        << QStringList{"http://h/a/12", "http://h/b/12", "/12"} << QList<int>{5, 5, 5}
        << QList<int>{15, 15, 15} << 1 << QString();

    // Zero means different things for the two keys: retries=0 falls back to the default of 5,
    // while timeout=0 is kept as 0.
    QTest::newRow("retries 0 and timeout 0")
        << QByteArray("[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=http://h/\nretries=0\ntimeout=0\n")
        << QByteArray() << 1 << true << QStringList{"a"} << QStringList{"http://h/12"}
        << QList<int>{5} << QList<int>{0} << 1 << QString();

    // Text that is not wholly a number counts as 0, so "7x" is not read as 7. For retries that
    // ends in the default 5, as -3 does; for the timeout both end as 0.
    QTest::newRow("negative and letters")
        << QByteArray("[mirrors]\nsize=2\n1\\mirror=a\n2\\mirror=b\n"
                      "[a]\nurl=http://h/\nretries=-3\ntimeout=-3\n"
                      "[b]\nurl=http://h/\nretries=x7\ntimeout=7x\n")
        << QByteArray() << 1 << true << QStringList{"a", "b"}
        << QStringList{"http://h/12", "http://h/12"} << QList<int>{5, 5} << QList<int>{0, 0} << 1
        << QString();

    // 2147483648 is one more than an int can hold. Both keys then take their defaults, 5 and 15,
    // so a timeout that is too large differs from one made of letters, which gives 0. The largest
    // int itself is kept.
    QTest::newRow("too large and largest")
        << QByteArray("[mirrors]\nsize=2\n1\\mirror=a\n2\\mirror=b\n"
                      "[a]\nurl=http://h/\nretries=2147483648\ntimeout=2147483648\n"
                      "[b]\nurl=http://h/\nretries=2147483647\ntimeout=2147483647\n")
        << QByteArray() << 1 << true << QStringList{"a", "b"}
        << QStringList{"http://h/12", "http://h/12"} << QList<int>{5, 2147483647}
        << QList<int>{15, 2147483647} << 1 << QString();

    // The stream count of update.ini, 3, wins over the default of 4 handed in by the caller.
    QTest::newRow("explicit values")
        << QByteArray(
               "[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=https://h/p\nretries=1\ntimeout=3\n")
        << QByteArray("[update]\nproxy=http://127.0.0.1:3128\nstreams=3\n") << 4 << true
        << QStringList{"a"} << QStringList{"https://h/p/12"} << QList<int>{1} << QList<int>{3} << 3
        << QString("http://127.0.0.1:3128");

    const QByteArray oneMirror = "[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=http://h/\n";
    // A configured count is brought into the range 1 to 64. Zero, negatives and letters give 1 and
    // not the caller's default of 4. 2147483648 must end at the upper bound: wrapped to a negative
    // int it would come out as 1.
    for (const auto &[value, expected] : QList<std::pair<QByteArray, int>>{{"0", 1},
                                                                           {"-2", 1},
                                                                           {"50", 50},
                                                                           {"64", 64},
                                                                           {"65", 64},
                                                                           {"1000000", 64},
                                                                           {"zz", 1},
                                                                           {"2147483648", 64}}) {
        QTest::addRow("streams %s", value.constData())
            << oneMirror << QByteArray("[update]\nstreams=" + value + "\n") << 4 << true
            << QStringList{"a"} << QStringList{"http://h/12"} << QList<int>{5} << QList<int>{15}
            << expected << QString();
    }

    QTest::newRow("update.ini without group update")
        << oneMirror << QByteArray("[current]\nversion=3\n") << 4 << true << QStringList{"a"}
        << QStringList{"http://h/12"} << QList<int>{5} << QList<int>{15} << 4 << QString();

    // The lower bound holds for the caller's default too: 0 becomes 1 when update.ini has no say.
    QTest::newRow("default stream count below 1")
        << oneMirror << QByteArray() << 0 << true << QStringList{"a"} << QStringList{"http://h/12"}
        << QList<int>{5} << QList<int>{15} << 1 << QString();

    // Without the array initialize() fails and there are no mirrors, yet the stream count is still
    // set.
    QTest::newRow("no mirrors array")
        << QByteArray("[a]\nurl=http://h/\n") << QByteArray() << 4 << false << QStringList{}
        << QStringList{} << QList<int>{} << QList<int>{} << 4 << QString();
}

void TestSessionSetup::readsMirrorsAndUpdateSettings()
{
    QFETCH(QByteArray, mirrorsIni);
    QFETCH(QByteArray, updateIni);
    QFETCH(int, defaultStreams);
    QFETCH(bool, ok);
    QFETCH(QStringList, names);
    QFETCH(QStringList, urls);
    QFETCH(QList<int>, retries);
    QFETCH(QList<int>, timeouts);
    QFETCH(int, streams);
    QFETCH(QString, proxy);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProductDownloadSession::InitialParameters p;
    p.clientType = "client_linux_amd64";
    p.version = "12";
    p.mirrorsIniPath = writeFile(dir, "mirrors.ini", mirrorsIni);
    // An empty text leaves updateIniPath unset, which is a different case from a file lacking the
    // group "update".
    if (!updateIni.isEmpty())
        p.updateIniPath = writeFile(dir, "update.ini", updateIni);
    p.downloadDirectory = dir.filePath("download");
    p.defaultStreamCount = defaultStreams;

    ProductDownloadSession session(dir.path());
    // A false result does not end the test. The checks below run for the failing row as well and
    // pin down the state after a failed initialize().
    QCOMPARE(session.initialize(p), ok);

    const auto &mirrors = session.getMirrors();
    // The sizes are compared first because a failed QCOMPARE leaves the function, which keeps the
    // indexing below within the expected lists.
    QCOMPARE(mirrors.size(), names.size());
    for (int i = 0; i < mirrors.size(); ++i) {
        QCOMPARE(session.isMirrorFailed(i), false);
        QCOMPARE(mirrors[i].name, names[i]);
        QCOMPARE(mirrors[i].url, urls[i]);
        QCOMPARE(mirrors[i].retries, retries[i]);
        QCOMPARE(mirrors[i].timeout, timeouts[i]);
    }
    QCOMPARE(session.getStreamCount(), streams);
    QCOMPARE(session.getProxy(), proxy);
    // Reading the settings starts nothing: the phase stays Idle whether initialize() succeeded or
    // not.
    QCOMPARE(session.phase(), ProductDownloadSession::Phase::Idle);
}

// A relative cacert is resolved against the directory of update.ini, not the working directory. No
// ca.pem is created here, so initialize() must not depend on the file being there.
void TestSessionSetup::relativeCaBundleIsBesideUpdateIni()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProductDownloadSession::InitialParameters p;
    p.version = "1";
    p.mirrorsIniPath = writeFile(dir, "mirrors.ini", "[mirrors]\nsize=1\n1\\mirror=a\n");
    p.updateIniPath = writeFile(dir, "update.ini", "[update]\nstalltimeout=7\ncacert=ca.pem\n");

    ProductDownloadSession session(dir.path());
    QVERIFY(session.initialize(p));
    QCOMPARE(session.getTransferSettings().stallTimeout, 7);
    QCOMPARE(session.getTransferSettings().caBundle, dir.filePath("ca.pem"));

    // Without the keys the transfers keep their defaults.
    writeFile(dir, "update.ini", "[update]\nstalltimeout=0\n");
    // The same session is initialized a second time, so values of the first read must not linger:
    // the 7 and the CA path both have to go. A stalltimeout of 0 gives the default.
    QVERIFY(session.initialize(p));
    QCOMPARE(session.getTransferSettings().stallTimeout, TransferSettings().stallTimeout);
    QVERIFY(session.getTransferSettings().caBundle.isEmpty());
}

// Creating, initializing and deleting a session without startUpdate() must emit none of the
// connected signals and leave nothing on disk.
void TestSessionSetup::neverStartedSessionIsDestroyedQuietly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProductDownloadSession::InitialParameters p;
    p.version = "1";
    p.mirrorsIniPath =
        writeFile(dir, "mirrors.ini", "[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=x\n");

    auto *session = new ProductDownloadSession(dir.path());
    int emitted = 0;
    // The two signals share one signature, so their pointers fit in one list. message carries a
    // text and is therefore connected separately.
    for (auto sig : {&ProductDownloadSession::downloadFinished, &ProductDownloadSession::cancelled})
        connect(session, sig, this, [&emitted] { ++emitted; });
    connect(session, &ProductDownloadSession::message, this, [&emitted] { ++emitted; });
    QVERIFY(session->initialize(p));
    QCOMPARE(session->getStreamRecordCount(), 0);
    delete session;
    // Runs what is pending in the event loop, so that a signal put off until after the deletion
    // would be counted too.
    QCoreApplication::processEvents();
    QCOMPARE(emitted, 0);
    // The one entry is mirrors.ini, written by the test itself.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1);
}

// A URL that can't be used must go through the ordinary fail-over: mirror 0 is refused for its
// scheme, mirror 1 for having no URL at all, and then the session fails once.
void TestSessionSetup::unknownSchemesCountAsFailedConnections()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProductDownloadSession::InitialParameters p;
    p.clientType = "client_linux_amd64";
    p.version = "12";
    p.mirrorsIniPath = writeFile(dir, "mirrors.ini",
                                 "[mirrors]\nsize=2\n1\\mirror=a\n2\\mirror=b\n"
                                 "[a]\nurl=gopher://127.0.0.1:1/pub\n[b]\nretries=1\n");
    p.updateIniPath = writeFile(dir, "update.ini", "[update]\nstreams=50\n");
    p.downloadDirectory = dir.filePath("download");

    ProductDownloadSession session(dir.path());
    QStringList log;
    int cancelled = 0;
    int finished = 0;
    connect(&session, &ProductDownloadSession::message, this,
            [&log](const QString &text) { log << text; });
    // A failed QCOMPARE returns from the lambda before the counter is raised, so a wrong reason
    // also makes the wait below fail.
    connect(&session, &ProductDownloadSession::failed, this, [&cancelled](const QString &reason) {
        QCOMPARE(reason, QString("all mirrors reported error"));
        ++cancelled;
    });
    connect(&session, &ProductDownloadSession::downloadFinished, this, [&finished] { ++finished; });
    QVERIFY(session.initialize(p));
    session.startUpdate();
    // The records of all 50 streams exist as soon as startUpdate() returns, although stream 0
    // alone appears in the log.
    QCOMPARE(session.getStreamRecordCount(), 50);
    QCOMPARE(cancelled, 0); // never from inside the caller's call

    QTRY_COMPARE(cancelled, 1);
    // Goes on running the event loop for a moment, so that a second failed signal would show up.
    QTest::qWait(50);
    QCOMPARE(cancelled, 1);
    QCOMPARE(finished, 0);
    QVERIFY(session.isMirrorFailed(0));
    QVERIFY(session.isMirrorFailed(1));
    // The whole log is compared, order included. Mirror 0 has the default of 5 retries but appears
    // with a single error, so a refused scheme is not tried again.
    const QStringList expected = {
        "Stream 0 got error unsupported URL scheme \"gopher\" in \"gopher://127.0.0.1:1/pub/12\" "
        "(http, https or ftp expected)",
        "Stream 0 change mirror to 1",
        "Stream 0 got error no URL scheme in \"/12\" (http, https or ftp expected)",
        "Stream 0 can't continue - all mirrors reported error",
    };
    QCOMPARE(log, expected);
}

// Calls SessionSettings::read() directly, without a session, to see the error text and the notes
// it returns.
void TestSessionSetup::settingsWithoutMirrorsTellWhy()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString mirrorsIni = writeFile(dir, "mirrors.ini", "[mirrors]\nsize=0\n");
    const QString updateIni = writeFile(dir, "update.ini", "[update]\nstreams=65\nmaxspeed=2\n");
    QString error;
    const SessionSettings settings =
        SessionSettings::read({mirrorsIni, updateIni, "12", 4}, &error);
    QVERIFY(error.contains(mirrorsIni));
    // The rest is read all the same.
    QCOMPARE(settings.streamCount, 64);
    // maxspeed is multiplied by 1000 on reading: 2 gives 2000.
    QCOMPARE(settings.maxSpeed, 2000);
    QCOMPARE(settings.notes, QStringList{"Streams limited to 64 (update.ini asks for 65)"});

    writeFile(dir, "mirrors.ini", "[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=http://h\n");
    // The same error string is passed again, still holding the first message. A successful read
    // has to clear it. With no update.ini path the default of 4 streams applies, and there is
    // nothing to note.
    const SessionSettings one = SessionSettings::read({mirrorsIni, QString(), "12", 4}, &error);
    QVERIFY(error.isEmpty());
    QCOMPARE(one.mirrors.size(), 1);
    QCOMPARE(one.mirrors[0].url, QString("http://h/12"));
    QCOMPARE(one.streamCount, 4);
    QVERIFY(one.notes.isEmpty());
}

// Cancelling right after the start must end the session as cancelled and not as failed, even
// though its one mirror is about to be refused.
void TestSessionSetup::cancelEndsOnceAsCancelled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ProductDownloadSession::InitialParameters p;
    p.version = "12";
    p.mirrorsIniPath = writeFile(
        dir, "mirrors.ini", "[mirrors]\nsize=1\n1\\mirror=a\n[a]\nurl=gopher://127.0.0.1:1/\n");
    p.downloadDirectory = dir.filePath("download");

    ProductDownloadSession session(dir.path());
    QList<ProductDownloadSession::Phase> phases;
    int cancelled = 0;
    int other = 0;
    connect(&session, &ProductDownloadSession::phaseChanged, this,
            [&phases](ProductDownloadSession::Phase phase) { phases << phase; });
    connect(&session, &ProductDownloadSession::cancelled, this, [&cancelled] { ++cancelled; });
    connect(&session, &ProductDownloadSession::failed, this, [&other] { ++other; });
    connect(&session, &ProductDownloadSession::downloadFinished, this, [&other] { ++other; });
    connect(&session, &ProductDownloadSession::message, this, [&other] { ++other; });
    QVERIFY(session.initialize(p));
    session.startUpdate();
    // The refused scheme is reported from the event loop: after the end, it
    // is not reported at all.
    session.cancel();
    // A second cancel() on an ended session must do nothing: no further signal and no further
    // phase change.
    session.cancel();
    // Gives the pending refusal its chance to arrive. Were it still handled, message or failed
    // would raise the other counter.
    QTest::qWait(50);
    QCOMPARE(cancelled, 1);
    QCOMPARE(other, 0);
    // Idle is missing because the signal reports changes and the session begins in that phase.
    QCOMPARE(phases,
             (QList<ProductDownloadSession::Phase>{ProductDownloadSession::Phase::Connecting,
                                                   ProductDownloadSession::Phase::Cancelled}));
    QVERIFY(session.hasEnded());
}

// Creates a QCoreApplication, which the event loop waits above need, without requiring a display.
QTEST_GUILESS_MAIN(TestSessionSetup)
#include "tst_sessionsetup.moc"

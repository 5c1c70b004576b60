// The main window's update driver in-process, against real servers: start,
// resume, discard, temporary directories, progress, cancellation, closing.
#include "core/randomgenerator.h"
#include "session/productdownloadsession.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/session/sessiontestsupport.h"
#include "tests/support/messageboxanswerer.h"
#include "ui/mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextBlock>
#include <QtTest>

#include <sys/stat.h>

namespace
{
const QString clientType = QStringLiteral("client_linux_amd64");

// A work directory with an installation, a system temporary directory
// (TMPDIR points at it while the fixture lives) and a mirror root.
class Installation
{
public:
    Installation()
    {
        QDir().mkpath(install());
        QDir().mkpath(tmp());
        QDir().mkpath(mirror());
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp()));
    }
    ~Installation() { qputenv("TMPDIR", oldTmp); }

    QString install() const { return work.filePath("install"); }
    QString tmp() const { return work.filePath("tmp"); }
    QString mirror() const { return work.filePath("mirror"); }
    QString installFile(const QString &name) const { return install() + "/" + name; }

    void setMirrors(const QStringList &urls) const
    {
        QByteArray text = "[mirrors]\nsize=" + QByteArray::number(urls.size()) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += "[m" + QByteArray::number(i) + "]\nurl=" + urls[i].toUtf8() +
                    "\nretries=1\ntimeout=0\n";
        writeBytes(installFile("mirrors.ini"), text);
    }
    void setRecord(const QString &version, const QString &dir) const
    {
        QSettings ini(installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/version", version);
        ini.setValue("current/dir", dir);
        ini.setValue("current/type", clientType);
    }
    QString recorded(const QString &key) const
    {
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .value("current/" + key)
            .toString();
    }
    bool hasRecord() const
    {
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .childGroups()
            .contains("current");
    }
    QStringList temporaryDirs() const
    {
        return QDir(tmp()).entryList({"korvalink_temp_*"}, QDir::AllEntries | QDir::System);
    }

    QTemporaryDir work;

private:
    QByteArray oldTmp;
};

UpdateRequest optionsFor(int version, UpdateRequest::Mode mode = UpdateRequest::Mode::Interactive)
{
    UpdateRequest options;
    options.mode = mode;
    options.clientType = clientType;
    options.version = version;
    return options;
}

// A stand-in for the client: records that it was started.
const QByteArray clientScript = "#!/bin/sh\necho ran > \"$(dirname \"$0\")/client_ran\"\n";

TestProduct smallProduct()
{
    TestProduct product;
    product.addPlain("bin", "kvlclient_linux_amd64", clientScript);
    for (int i = 0; i < 6; ++i)
        product.addPlain("bin", QString("plain%1.bin").arg(i), patternBytes(5000 + i * 7001, i));
    product.addPacked("data", "packed.gz", patternBytes(30000, 99) + QByteArray(40000, 'z'),
                      "share/packed.dat");
    return product;
}

QStringList fileRequests(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        if (!path.endsWith(clientType + ".ini"))
            files << path;
    }
    return files;
}
} // namespace

class TestWindowUpdate : public QObject
{
    Q_OBJECT

private:
    static QStringList logLines(MainWindow &window)
    {
        QStringList lines;
        for (QTextBlock b = window.outputTextEdit->document()->begin(); b.isValid(); b = b.next())
            lines << b.text();
        if (lines.size() == 1 && lines.first().isEmpty())
            lines.clear();
        return lines;
    }
    static void click(MainWindow &window) { window.on_startButton_clicked(); }
    static bool waitForEnd(MainWindow &window, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (window.session && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        QTest::qWait(50);
        return !window.session;
    }

private slots:
    void initTestCase();
    void fullUpdate_data();
    void fullUpdate();
    void resumesRecordOfSameVersion();
    void unreadableListKeepsRecord();
    void discardsRecordOfAnotherVersion_data();
    void discardsRecordOfAnotherVersion();
    void foreignRecordCountsAsNone_data();
    void foreignRecordCountsAsNone();
    void temporaryCandidatesSkipTakenPaths();
    void temporaryCandidatesGiveUpAfter1000();
    void missingOrEmptyMirrors();
    void speedLabel();
    void closingDuringDownloadAsks();
};

void TestWindowUpdate::initTestCase()
{
    seedRandomGenerator(11);
}

void TestWindowUpdate::fullUpdate_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("http") << "http";
    QTest::newRow("https") << "https";
    QTest::newRow("ftp") << "ftp";
}

void TestWindowUpdate::fullUpdate()
{
    QFETCH(QString, scheme);
    Installation inst;
    const TestProduct product = smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", clientType));
    // Left over from the version before and gone from the product.
    QVERIFY(writeBytes(inst.installFile("obsolete.txt"), "old"));

    TestCa ca;
    NginxServer::Options tls;
    std::unique_ptr<FixtureServer> server;
    QString url;
    if (scheme == "ftp") {
        auto *ftp = new VsftpdServer(inst.mirror());
        server.reset(ftp);
        QVERIFY2(ftp->start(), qPrintable(ftp->errorString()));
        url = ftp->baseUrl();
    } else {
        if (scheme == "https") {
            QVERIFY2(ca.create(), qPrintable(ca.errorString()));
            tls.https = true;
            tls.ca = &ca;
            writeBytes(inst.installFile("update.ini"),
                       "[update]\ncacert=" + ca.caBundlePath().toUtf8() + "\n");
        }
        auto *web = new NginxServer(inst.mirror(), tls);
        server.reset(web);
        QVERIFY2(web->start(), qPrintable(web->errorString()));
        url = web->baseUrl();
    }
    inst.setMirrors({url});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    window.show();
    click(window);

    // Recorded before anything arrived.
    QVERIFY(window.session);
    QCOMPARE(window.startButton->isEnabled(), false);
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_0"});
    const QString tempDir = inst.tmp() + "/korvalink_temp_0";
    QCOMPARE(window.tempDir, tempDir);
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), tempDir);
    QCOMPARE(inst.recorded("type"), clientType);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(tempDir).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(window.session->getParameters().resumed, false);
    QCOMPARE(window.session->getParameters().defaultStreamCount, 4);

    QVERIFY2(waitForEnd(window, 60000), qPrintable(logLines(window).join('\n')));
    const QStringList log = logLines(window);
    QVERIFY2(window.finished, qPrintable(log.join('\n')));
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(window.startButton->text(), QString("Start Korvalink"));
    QVERIFY(window.startButton->isEnabled());
    QCOMPARE(window.timerId, 0);

    for (const ProductFile &f : product.files()) {
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
    }
    QVERIFY(QFileInfo(inst.installFile("kvlclient_linux_amd64")).isExecutable());
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
    if (scheme == "https") // the user's group stays as it was
        QCOMPARE(QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
                     .value("update/cacert")
                     .toString(),
                 ca.caBundlePath());

    const QStringList tail{"Updated files copied", "Remove temporary files...",
                           "Temporary files removed.", "Update finished, version: 7"};
    QCOMPARE(log.mid(log.size() - tail.size()), tail);
    QVERIFY(log.contains("Copy updated files..."));

    // Finished: the click starts the client and closes the window.
    click(window);
    QVERIFY(!window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(inst.installFile("client_ran")), 10000);
}

void TestWindowUpdate::resumesRecordOfSameVersion()
{
    Installation inst;
    const TestProduct product = smallProduct();
    QVERIFY(product.publish(inst.mirror(), "7", clientType));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    // An earlier run fetched two files into its directory before it was stopped.
    const QString earlier = inst.tmp() + "/korvalink_temp_5";
    QVERIFY(QDir().mkdir(earlier));
    QStringList had;
    for (const ProductFile &f : product.files().mid(1, 2)) {
        QVERIFY(writeBytes(earlier + "/" + f.publishedPath(), product.publishedBytes(f)));
        had << "/7/" + f.publishedPath();
    }
    inst.setRecord("7", earlier);

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    window.elapsedTicks = 42;
    click(window);
    QVERIFY(window.session);
    QCOMPARE(window.elapsedTicks, 0);
    QCOMPARE(window.session->getParameters().downloadDirectory, earlier);
    QCOMPARE(window.session->getParameters().resumed, true);
    QCOMPARE(logLines(window).value(0), QString("Previous update session for v. 7 found"));
    QCOMPARE(inst.temporaryDirs(), QStringList{"korvalink_temp_5"});
    QCOMPARE(inst.recorded("dir"), earlier);

    QVERIFY(waitForEnd(window, 60000));
    QVERIFY2(window.finished, qPrintable(logLines(window).join('\n')));
    const QStringList fetched = fileRequests(web.requestedPaths());
    QCOMPARE(fetched.size(), product.files().size() - had.size());
    for (const QString &path : had)
        QVERIFY2(!fetched.contains(path), qPrintable(path));
    for (const ProductFile &f : product.files())
        QCOMPARE(readBytes(inst.installFile(f.installedPath())), f.content);
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());
}

void TestWindowUpdate::unreadableListKeepsRecord()
{
    Installation inst;
    // Three fields: a line the list reader refuses.
    QVERIFY(writeBytes(inst.mirror() + "/7/" + clientType + ".ini", "[bin]\na=1::2::3\n"));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    click(window);
    QVERIFY(waitForEnd(window, 30000));
    const QStringList log = logLines(window);
    QVERIFY2(window.finished, qPrintable(log.join('\n')));
    QCOMPARE(window.startButton->text(), QString("Start Korvalink"));
    QCOMPARE(log.last(), QString("Updated files copied"));
    QVERIFY(!log.contains("Update finished, version: 7"));
    QVERIFY(inst.hasRecord());
    QCOMPARE(inst.recorded("dir"), window.tempDir);
    QVERIFY(QFileInfo(window.tempDir).isDir());
    QVERIFY(answerer.seen().isEmpty());
}

void TestWindowUpdate::discardsRecordOfAnotherVersion_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("version");
    QTest::newRow("older version") << "6" << 7;
    QTest::newRow("leading zero is another text") << "0123" << 123;
}

void TestWindowUpdate::discardsRecordOfAnotherVersion()
{
    QFETCH(QString, stored);
    QFETCH(int, version);
    Installation inst;
    // Nobody listens: the new download is cancelled, which keeps its record.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    const QString earlier = inst.tmp() + "/korvalink_temp_3";
    QVERIFY(writeBytes(earlier + "/bin/part.bin", "partial"));
    QVERIFY(writeBytes(inst.installFile("session_" + stored + ".ini"), "x"));
    QVERIFY(writeBytes(inst.installFile("session_keep.ini"), "x"));
    inst.setRecord(stored, earlier);
    {
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", "client_other");
    }

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(version), inst.install());
    click(window);
    const QStringList log = logLines(window);
    QCOMPARE(
        log.mid(0, 2),
        (QStringList{QString("Cleanup previous session (v. %1, %2) files...").arg(stored, earlier),
                     "Ok"}));
    QVERIFY(!QFileInfo::exists(earlier));
    QVERIFY(!QFile::exists(inst.installFile("session_" + stored + ".ini")));
    QVERIFY(QFile::exists(inst.installFile("session_keep.ini")));
    // The record's type is taken over even though its download was dropped.
    QCOMPARE(window.clientType, QString("client_other"));
    QCOMPARE(inst.recorded("version"), QString::number(version));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    QCOMPARE(inst.recorded("type"), QString("client_other"));
    QCOMPARE(window.session->getParameters().resumed, false);

    // Cancelled: "Restart", the box, an empty bar, and the record stays.
    QVERIFY(waitForEnd(window, 30000));
    QVERIFY(answerer.waitForBoxes(1));
    QCOMPARE(answerer.seen().first().title, QString("Update"));
    QCOMPARE(answerer.seen().first().text,
             QString("Download cancelled. Push \"Details\" to check reasons."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QCOMPARE(window.startButton->text(), QString("Restart"));
    QVERIFY(window.startButton->isEnabled());
    QVERIFY(!window.finished);
    QCOMPARE(window.timerId, 0);
    QVERIFY(logLines(window).contains("Download cancelled"));
    QCOMPARE(window.totalProgressBar->maximum(), 1);
    QCOMPARE(window.totalProgressBar->value(), 0);
    QCOMPARE(inst.recorded("version"), QString::number(version));
    QVERIFY(QFileInfo(inst.tmp() + "/korvalink_temp_0").isDir());
}

void TestWindowUpdate::foreignRecordCountsAsNone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("directory gone") << "gone";
    QTest::newRow("link to a directory") << "link";
    QTest::newRow("not one of ours by name") << "name";
    QTest::newRow("plain file") << "file";
    QTest::newRow("version with a slash") << "version";
    QTest::newRow("type with a slash") << "type";
}

void TestWindowUpdate::foreignRecordCountsAsNone()
{
    QFETCH(QString, kind);
    Installation inst;
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    // Something of value that a wrong record must not have emptied.
    const QString precious = inst.work.filePath("precious");
    QVERIFY(writeBytes(precious + "/keep.txt", "keep"));
    QString recorded;
    if (kind == "gone") {
        recorded = inst.tmp() + "/korvalink_temp_9";
    } else if (kind == "link") {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(QFile::link(precious, recorded));
    } else if (kind == "name") {
        recorded = precious;
    } else if (kind == "file") {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded, "plain"));
    } else {
        recorded = inst.tmp() + "/korvalink_temp_9";
        QVERIFY(writeBytes(recorded + "/part.bin", "partial"));
    }
    // Of another version: had it counted, it would have been emptied.
    inst.setRecord(kind == "version" ? "6/../../../precious/keep" : "6", recorded);
    if (kind == "type") {
        QSettings ini(inst.installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/type", "../../precious/keep");
    }

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    click(window);
    QVERIFY(window.session);
    QStringList log = logLines(window);
    QVERIFY2(log.isEmpty() || !log.first().startsWith("Cleanup"), qPrintable(log.join('\n')));
    QVERIFY(!log.contains("Previous update session for v. 6 found"));
    QCOMPARE(window.session->getParameters().resumed, false);
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_0");
    QCOMPARE(readBytes(precious + "/keep.txt"), QByteArray("keep"));
    QCOMPARE(window.clientType, clientType);
    if (kind == "version" || kind == "type")
        QVERIFY(QFile::exists(recorded + "/part.bin"));
    QVERIFY(waitForEnd(window, 30000));
    QVERIFY(answerer.waitForBoxes(1));
}

void TestWindowUpdate::temporaryCandidatesSkipTakenPaths()
{
    Installation inst;
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    QVERIFY(writeBytes(inst.tmp() + "/korvalink_temp_0", "a plain file"));
    QVERIFY(QFile::link(inst.work.filePath("nowhere"), inst.tmp() + "/korvalink_temp_1"));
    QVERIFY(QDir().mkdir(inst.tmp() + "/korvalink_temp_2"));
    // A trailing slash on TMPDIR gives no doubled one.
    qputenv("TMPDIR", QFile::encodeName(inst.tmp() + "/"));

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    click(window);
    QVERIFY(window.session);
    QCOMPARE(window.tempDir, inst.tmp() + "/korvalink_temp_3");
    QVERIFY(!QFileInfo::exists(inst.work.filePath("nowhere")));
    QVERIFY(QDir(inst.tmp() + "/korvalink_temp_2").isEmpty());
    QVERIFY(waitForEnd(window, 30000));
    QVERIFY(answerer.waitForBoxes(1));
}

void TestWindowUpdate::temporaryCandidatesGiveUpAfter1000()
{
    Installation inst;
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    for (int n = 0; n < 1000; ++n)
        QVERIFY(
            QFile(inst.tmp() + "/korvalink_temp_" + QString::number(n)).open(QIODevice::WriteOnly));

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    click(window);
    QVERIFY(!window.session);
    QCOMPARE(window.timerId, 0);
    QVERIFY(window.startButton->isEnabled());
    QCOMPARE(window.startButton->text(), QString("Start Update"));
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Error"));
    QCOMPARE(answerer.seen().first().text, QString("Unable to get temp directory."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Warning);
    QVERIFY(!inst.hasRecord());
    QVERIFY(!QFileInfo::exists(inst.tmp() + "/korvalink_temp_1000"));
}

void TestWindowUpdate::missingOrEmptyMirrors()
{
    Installation inst;
    inst.setRecord("7", inst.tmp() + "/korvalink_temp_4");
    QVERIFY(QDir().mkdir(inst.tmp() + "/korvalink_temp_4"));
    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());

    // No mirrors file: a box, and nothing else is touched.
    click(window);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().text, QString("mirrors.ini is missing, cannot proceed."));
    QCOMPARE(answerer.seen().first().icon, QMessageBox::Critical);
    QVERIFY(!window.session);
    QVERIFY(logLines(window).isEmpty());
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_4");

    // A mirrors file without mirrors: the cancellation path, record kept.
    writeBytes(inst.installFile("mirrors.ini"), "[mirrors]\nsize=0\n");
    click(window);
    QVERIFY(!window.session);
    QVERIFY(answerer.waitForBoxes(2));
    QCOMPARE(answerer.seen().at(1).title, QString("Update"));
    const QStringList log = logLines(window);
    QVERIFY2(log.contains("No mirrors found in mirrors.ini"), qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QString("Download cancelled"));
    QCOMPARE(window.startButton->text(), QString("Restart"));
    QVERIFY(window.startButton->isEnabled());
    QCOMPARE(window.timerId, 0);
    QCOMPARE(inst.recorded("dir"), inst.tmp() + "/korvalink_temp_4");
}

void TestWindowUpdate::speedLabel()
{
    MainWindow window(optionsFor(1));
    window.timerId = window.startTimer(100000);
    auto tick = [&window](int times) {
        for (int i = 0; i < times; ++i) {
            QTimerEvent event(window.timerId);
            QCoreApplication::sendEvent(&window, &event);
        }
    };
    window.onProgressCount(5000000, 9000000);
    tick(10);
    QCOMPARE(window.downloadSpeedLabel->text(), QString("500 KB/s"));
    // Fewer kilobytes than ticks: 0.
    window.elapsedTicks = 0;
    window.onProgressCount(9999, 9000000);
    tick(10);
    QCOMPARE(window.downloadSpeedLabel->text(), QString("0 KB/s"));
    window.killTimer(window.timerId);
    window.timerId = 0;

    // A cancellation never leaves a busy bar behind.
    MessageBoxAnswerer answerer;
    window.onProgressUpdate(0, 1);
    QCOMPARE(window.totalProgressBar->maximum(), 0);
    window.onProcessCancelled();
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(window.totalProgressBar->maximum(), 1);
    QCOMPARE(window.totalProgressBar->value(), 0);
    QCOMPARE(window.downloadSpeedLabel->text(), QString("0 KB/s"));
}

void TestWindowUpdate::closingDuringDownloadAsks()
{
    Installation inst;
    TestProduct product;
    product.addPlain("bin", "big.bin", patternBytes(8 << 20, 5));
    QVERIFY(product.publish(inst.mirror(), "7", clientType));
    NginxServer::Options slow;
    slow.limitRate = 256 * 1024;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    MessageBoxAnswerer answerer;
    MainWindow window(optionsFor(7), inst.install());
    window.show();
    // Closing while idle asks nothing.
    {
        MainWindow idle(optionsFor(7), inst.install());
        idle.show();
        QVERIFY(idle.close());
        QVERIFY(answerer.seen().isEmpty());
    }
    click(window);
    QTRY_VERIFY_WITH_TIMEOUT(window.downloadedKB > 0, 20000);

    answerer.enqueue(QMessageBox::No);
    QVERIFY(!window.close());
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().title, QString("Question"));
    QCOMPARE(answerer.seen().first().text,
             QString("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
    QVERIFY(window.isVisible());
    QVERIFY(window.session);
    const quint64 before = window.downloadedKB;
    QTRY_VERIFY_WITH_TIMEOUT(window.downloadedKB > before, 20000);

    answerer.enqueue(QMessageBox::Yes);
    QVERIFY(window.close());
    QCOMPARE(answerer.seen().size(), 2);
    QVERIFY(!window.isVisible());
    // Left for the next start to resume.
    QCOMPARE(inst.recorded("version"), QString("7"));
    QCOMPARE(inst.recorded("dir"), window.tempDir);
    QVERIFY(QFileInfo(window.tempDir).isDir());
}

QTEST_MAIN(TestWindowUpdate)
#include "tst_windowupdate.moc"

// The built updater's command line and what it reports: unattended runs
// without a person or a display, the lines for scripts on stdout, stderr and
// in the log, and passwords kept out of them.
#include "tests/e2e/e2etestsupport.h"
#include "tests/e2e/installation.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/squidproxy.h"
#include "tests/support/versionserverfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

class TestEndToEndUnattended : public QObject
{
    Q_OBJECT

private slots:
    void unattendedEndsWithoutAPerson();
    void unattendedWithoutDisplay();
    void unattendedReportsForScripts();
    void unattendedStartFailuresOnStderr();
    void passwordsWithoutSchemeStayOut_data();
    void passwordsWithoutSchemeStayOut();
    void interactiveWithoutDisplayRefused();
    void helpAndVersionAskNobody();
};

void TestEndToEndUnattended::unattendedEndsWithoutAPerson()
{
    Installation inst;
    // No mirrors file: nothing can be fetched; the run ends as cancelled.
    Installation::Run run = inst.run("5", 30000);
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY(!inst.hasRecord());
    QVERIFY(inst.temporaryDirs().isEmpty());

    // A refused command line: its box closes by itself, the reason is on stderr.
    run = inst.run("12a", 30000);
    QVERIFY2(run.exitCode == 1, run.out + run.err);
    QVERIFY2(run.err.split('\n').contains("Wrong version code"), run.err);
    QVERIFY(run.out.isEmpty());

    // "--nouser" alone with no version server and no announcement: one
    // refusal that names whom it asked and how to start anyway.
    run = inst.runWith({"--nouser"}, 60000);
    QVERIFY2(run.exitCode == 1, run.out + run.err);
    for (const char *part : {"UDP port 17384", "update TYPE VERSION"})
        QVERIFY2(run.err.contains(part), run.err);
}

void TestEndToEndUnattended::unattendedWithoutDisplay()
{
    Installation inst;
    inst.withDisplay = false;
    const QString tree = inst.work.filePath("tree");
    QVERIFY(writeFile(tree + "/kvlclient_linux_amd64", "#!/bin/sh\necho two\n"));
    QVERIFY(!makeTestFile(tree + "/share/world.dat", 500000, 7).isEmpty());
    QCOMPARE(inst.publish(tree, "2"), QString());

    // No mirrors file: refused on standard error, exit 2.
    Installation::Run run = inst.run("2", 30000);
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY2(run.err.split('\n').contains(
                 "mirrors.ini is missing, cannot proceed. Reinstall the client to restore it."),
             run.err);

    // Dead mirrors: failed, exit 2, the record kept.
    inst.setMirrors({QString("http://127.0.0.1:%1/").arg(findFreePort())});
    run = inst.run("2", 60000);
    QVERIFY2(run.exitCode == 2, run.out + run.err);
    QVERIFY2(run.out.split('\n').contains("Download failed: all mirrors reported error"), run.out);
    QVERIFY(inst.hasRecord());

    // A mirror: the whole update, its log on standard output.
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    run = inst.run("2");
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    const QList<QByteArray> out = run.out.split('\n');
    QVERIFY2(out.contains("Previous update session for v. 2 found"), run.out);
    QVERIFY2(out.contains("Update finished, version: 2"), run.out);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY(inst.temporaryDirs().isEmpty());
    QVERIFY(!inst.hasRecord());

    // A refused command line: only standard error.
    run = inst.run("2x", 30000);
    QVERIFY2(run.exitCode == 1, run.out + run.err);
    QVERIFY2(run.err.split('\n').contains("Wrong version code"), run.err);
}

void TestEndToEndUnattended::interactiveWithoutDisplayRefused()
{
    if (!VersionServerFixture::isPortFree(17384))
        QSKIP("UDP port 17384 is taken");
    VersionServerFixture server(17384);
    QVERIFY(server.isListening());
    server.answerWith("9,1,1");
    Installation inst;
    inst.withDisplay = false;
    for (const QStringList &arguments : {QStringList{clientType, "5"}, QStringList{}}) {
        const Installation::Run run = inst.runWith(arguments, 30000);
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        QVERIFY2(run.err.contains("needs a display"), run.err);
        QVERIFY2(run.err.contains("update --nouser TYPE VERSION"), run.err);
        QVERIFY(run.out.isEmpty());
    }
    // Refused before the version server was asked.
    QVERIFY(server.requests().isEmpty());
    QVERIFY(!QFile::exists(inst.installFile("update.lock")));
}

void TestEndToEndUnattended::helpAndVersionAskNobody()
{
    if (!VersionServerFixture::isPortFree(17384))
        QSKIP("UDP port 17384 is taken");
    VersionServerFixture server(17384);
    QVERIFY(server.isListening());
    server.answerWith("9,1,1");
    Installation inst;
    // Without a display: a window, even an attempt at one, would abort.
    inst.withDisplay = false;

    Installation::Run run = inst.runWith({"--help"}, 10000);
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    for (const char *part : {"update TYPE VERSION", "update --nouser TYPE VERSION",
                             "Exit codes:", "  4  unattended: refused for safety", "mirrors.ini",
                             "update.ini", "update.lock"})
        QVERIFY2(run.out.contains(part), run.out);
    QVERIFY(run.err.isEmpty());

    run = inst.runWith({"--version"}, 10000);
    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QCOMPARE(run.out, QByteArray("update 3.0\n"));

    QVERIFY(server.requests().isEmpty());
    QVERIFY(!QFile::exists(inst.installFile("update.lock")));
    QVERIFY(!QFile::exists(inst.installFile("update.ini")));
}

void TestEndToEndUnattended::unattendedReportsForScripts()
{
    Installation inst;
    const QString tree = inst.work.filePath("tree");
    for (int i = 0; i < 4; ++i)
        QVERIFY(!makeTestFile(tree + QString("/part%1.bin").arg(i), 2500000, 30 + i).isEmpty());
    QCOMPARE(inst.publish(tree, "6"), QString());
    // About 1.2 MB/s over four streams: long enough for progress lines.
    NginxServer::Options slow;
    slow.limitRate = 300000;
    NginxServer web(inst.mirror(), slow);
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    SquidProxy::Options login;
    login.user = "proxyuser";
    login.password = "proxysecret";
    SquidProxy proxy(login);
    QVERIFY2(proxy.start(), qPrintable(proxy.errorString()));
    inst.setMirrors({web.baseUrl()});
    const QString proxyUrl =
        QString(proxy.proxyUrl()).replace("http://", "http://proxyuser:proxysecret@");
    QVERIFY(
        writeFile(inst.installFile("update.ini"), "[update]\nproxy=" + proxyUrl.toUtf8() + "\n"));
    QVERIFY(writeFile(inst.installFile("update.log"), "the run before\n"));

    const Installation::Run run = inst.run("6");

    QVERIFY2(run.exitCode == 0, run.out + run.err);
    QCOMPARE(treeOf(inst.install(), ownFiles), treeOf(tree));
    QVERIFY2(proxy.accessLogLines().join('\n').contains("/6/files/part0.bin"),
             qPrintable(proxy.accessLogLines().join('\n')));
    // A clean run says nothing on stderr, not even the toolkit's warnings.
    QVERIFY2(run.err.isEmpty(), run.err);
    QStringList progress;
    for (const QByteArray &line : run.out.split('\n')) {
        if (line.startsWith("Downloading: "))
            progress << QString::fromUtf8(line);
    }
    QVERIFY2(!progress.isEmpty(), run.out);
    QVERIFY2(progress.first().contains(" of 9.54 MiB (") && progress.first().contains("/s") &&
                 progress.first().contains(" of 4 files"),
             qPrintable(progress.first()));
    // The log of the run in the installation, the one before kept, and no
    // password in either.
    const QByteArray log = readAll(inst.installFile("update.log"));
    QVERIFY2(log.contains("Update finished, version: 6"), log);
    // The time on every line; the header first, the summary last, the
    // progress lines between, with the same texts as on stdout.
    const QList<QByteArray> logLines = log.trimmed().split('\n');
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
    for (const QByteArray &line : logLines)
        QVERIFY2(stamp.match(QString::fromUtf8(line)).hasMatch(), line);
    QVERIFY2(logLines.first().contains(
                 " update 3.0; command line: " + QFile::encodeName(inst.installFile("update")) +
                 " --nouser client_linux_amd64 6; client_linux_amd64 "
                 "version 6; mirrors: m0 http://127.0.0.1:"),
             logLines.first());
    QVERIFY2(logLines.last().contains("Z Summary: finished, exit code 0, 10000000 bytes "
                                      "fetched, 4 files installed, "),
             logLines.last());
    QVERIFY2(log.contains("Z " + progress.first().toUtf8() + "\n"), log);
    QCOMPARE(readAll(inst.installFile("update.log.1")), QByteArray("the run before\n"));
    QVERIFY(!log.contains("proxysecret"));
    QVERIFY(!run.out.contains("proxysecret"));
}

void TestEndToEndUnattended::unattendedStartFailuresOnStderr()
{
    Installation inst;
    // No mirrors file.
    Installation::Run run = inst.run("7", 30000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.split('\n').contains(
                 "mirrors.ini is missing, cannot proceed. Reinstall the client to restore it."),
             run.err);

    // The system's temporary folder is a file: no temporary directory.
    inst.setMirrors({"http://127.0.0.1:1/"});
    QVERIFY(QDir(inst.tmp()).removeRecursively());
    QVERIFY(writeFile(inst.tmp(), "not a folder"));
    run = inst.run("7", 30000);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.split('\n').contains("Unable to get temp directory in " + inst.tmp() +
                                          ". Check that it can be written or set tempdir= in "
                                          "update.ini."),
             run.err);
}

void TestEndToEndUnattended::passwordsWithoutSchemeStayOut_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::newRow("proxy with host") << "pxuser:pxsecret@127.0.0.1:3128";
    QTest::newRow("proxy without host") << "pxuser:pxsecret";
}

void TestEndToEndUnattended::passwordsWithoutSchemeStayOut()
{
    // Settings written by hand, without "http://": whatever the run says
    // about them keeps the passwords out of stdout, stderr and the log.
    QFETCH(QString, proxy);
    Installation inst;
    inst.setMirrors({"miruser:mirsecret@127.0.0.1:1/", "http://h1user:h1secret@127.0.0.1:1/"});
    QVERIFY(writeFile(inst.installFile("update.ini"), "[update]\nproxy=" + proxy.toUtf8() + "\n"));

    const Installation::Run run = inst.run("7", 60000);

    QCOMPARE(run.exitCode, 2);
    const QByteArray log = readAll(inst.installFile("update.log"));
    QVERIFY2(log.contains("miruser@127.0.0.1:1/"), log);
    QVERIFY2(run.err.contains("Unusable proxy setting \"pxuser"), run.err);
    for (const char *secret : {"mirsecret", "h1secret", "pxsecret"}) {
        QVERIFY2(!run.out.contains(secret), run.out);
        QVERIFY2(!run.err.contains(secret), run.err);
        QVERIFY2(!log.contains(secret), log);
    }
}

QTEST_MAIN(TestEndToEndUnattended)
#include "tst_e2eunattended.moc"

// The install against what it finds in place: a product directory that is a
// file, lists missing or gone, planted links, files swapped after the check.
// Linked against the sync trace library as the other install safety tests are.
#include "core/applicationfiles.h"
#include "install/directoryupdate.h"
#include "install/installworker.h"
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/install/runend.h"
#include "tests/support/dirupdatetree.h"
#include "tests/support/testinstallation.h"

#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>

using namespace installtest;

class TestInstallIntegrity : public QObject
{
    Q_OBJECT

private slots:
    void productDirectoryIsAFile();
    void missingListFailsTheInstall_data();
    void missingListFailsTheInstall();
    void listGoneBeforeInstallFailsTheRun();
    void plantedDirectoryLinkNotFollowed_data();
    void plantedDirectoryLinkNotFollowed();
    void plantedLinksInAnInterruptedDownloadAreRefetched();
    void swappedAfterTheCheckIsNotInstalled_data();
    void swappedAfterTheCheckIsNotInstalled();
};

void TestInstallIntegrity::productDirectoryIsAFile()
{
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "a.txt", "new a");
    product.addPlain("bin", "sub/b.txt", "new b");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    QVERIFY(writeBytes(inst.installFile("sub"), "a file where a directory should be"));

    UpdateRun run(requestFor(7), inst.install());
    RunEnd end(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QCOMPARE(end.end, QString("failed"));
    QVERIFY2(!startingWith(end.log, "Update failed: 1 file(s) not installed: FAILED creating "
                                    "subdirectory: " +
                                        inst.installFile("sub"))
                  .isEmpty(),
             qPrintable(end.log.join('\n')));
    // For people: the file, relative to the installation, and the system's reason.
    QCOMPARE(end.failure, QString("sub/b.txt could not be replaced: Not a directory. Close "
                                  "programs that use it and press Retry."));
    QVERIFY(startingWith(end.log, "Update finished").isEmpty());
    QCOMPARE(readBytes(inst.installFile("sub")), QByteArray("a file where a directory should be"));
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("new a"));
    QVERIFY(inst.hasRecord());
    QVERIFY(QFileInfo(inst.recorded("dir") + "/bin/sub/b.txt").isFile());
}

void TestInstallIntegrity::missingListFailsTheInstall_data()
{
    QTest::addColumn<QString>("inPlace");
    QTest::newRow("missing") << "";
    QTest::newRow("a directory in its place") << "directory";
}

// Gone from the download, or not a file that can be read: not an empty list
// that installs nothing and counts as done, on its own or on the worker.
void TestInstallIntegrity::missingListFailsTheInstall()
{
    QFETCH(QString, inPlace);
    DirUpdateTree tree;
    tree.plain("a", "a.txt", "new a");
    tree.install("a.txt", "a");
    if (inPlace == "directory")
        QVERIFY(QDir().mkpath(tree.productIni()));

    DirectoryUpdate update;
    QStringList log;
    connect(&update, &DirectoryUpdate::message, [&log](const QString &text) { log << text; });
    int finished = 0;
    connect(&update, &DirectoryUpdate::updateFinished, [&finished] { ++finished; });
    QVERIFY(!update.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(log, QStringList({"Update content", "Unable to read " + tree.productIni() + "."}));
    QCOMPARE(finished, 0);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"a.txt", "a"}}));

    InstallWorker worker;
    QSignalSpy done(&worker, &InstallWorker::done);
    QVERIFY(worker.start(nullptr, tree.source(), tree.productIni(), tree.target(), false));
    QVERIFY(done.wait(10000));
    QCOMPARE(done.first().at(0).toBool(), false);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"a.txt", "a"}}));
}

// The list vanishes from the download between the download and the install:
// a failed install that keeps the record, never an empty list installed as
// the version; the next run fetches it again and installs.
void TestInstallIntegrity::listGoneBeforeInstallFailsTheRun()
{
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "a.txt", "new a");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    QVERIFY(writeBytes(inst.installFile("a.txt"), "old a"));

    UpdateRun run(requestFor(7), inst.install());
    RunEnd end(run);
    const auto list = [&run] {
        return run.temporaryDirectory() + "/" + TestInstallation::clientType() + ".ini";
    };
    const QMetaObject::Connection removing =
        connect(&run, &UpdateRun::phaseChanged, [&list](UpdateRun::Phase phase) {
            if (phase == UpdateRun::Phase::Installing)
                QFile::remove(list());
        });
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    disconnect(removing);
    QCOMPARE(end.end, QString("failed"));
    QCOMPARE(end.failure,
             QString("The downloaded file list could not be read. Press Retry to fetch it again."));
    QVERIFY(end.log.contains("Update failed: unable to read " + list()));
    QVERIFY(startingWith(end.log, "Update finished").isEmpty());
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("old a"));
    QVERIFY(inst.hasRecord());
    QVERIFY(QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
                .value("installed/version")
                .isNull());

    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QVERIFY2(end.end == "finished", qPrintable(end.log.join('\n')));
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("new a"));
}

void TestInstallIntegrity::plantedDirectoryLinkNotFollowed_data()
{
    QTest::addColumn<QString>("linked");
    QTest::newRow("a list's directory") << "data";
    QTest::newRow("a directory below it") << "data/sub";
}

// A directory of the download replaced by a link to one that holds the
// listed file: that file is not installed, the others are.
void TestInstallIntegrity::plantedDirectoryLinkNotFollowed()
{
    QFETCH(QString, linked);
    DirUpdateTree tree;
    tree.plain("data", "sub/x.bin", "planted");
    tree.plain("other", "y.txt", "y");
    tree.writeIni();
    tree.install("sub/x.bin", "old x");
    const QString planted = tree.rootPath() + "/planted";
    QVERIFY(QDir().rename(tree.source() + "/" + linked, planted));
    QVERIFY(QFile::link(planted, tree.source() + "/" + linked));

    DirectoryUpdate update;
    QStringList log;
    connect(&update, &DirectoryUpdate::message, [&log](const QString &text) { log << text; });
    QVERIFY(update.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    const QString reason = QString::fromLocal8Bit(std::strerror(ELOOP));
    QVERIFY2(log.contains("Can't copy data/sub/x.bin!"), qPrintable(log.join('\n')));
    QCOMPARE(update.failedCount(), 1);
    QCOMPARE(update.firstFailure(), "Can't copy data/sub/x.bin! (" + reason + ")");
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"sub/x.bin", "old x"}, {"y.txt", "y"}}));
}

// An interrupted run's directory holds a link to a file with the listed
// bytes and a link in place of a list's directory: the check removes both
// instead of reading through them, the files are fetched again and
// installed, and what the links pointed at is left as it was.
void TestInstallIntegrity::plantedLinksInAnInterruptedDownloadAreRefetched()
{
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "a.txt", "new a");
    product.addPlain("data", "b.txt", "new b");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});

    const QString earlier = inst.tmp() + "/korvalink_temp_5";
    const QString elsewhere = inst.tmp() + "/elsewhere";
    QVERIFY(QDir().mkpath(earlier + "/bin"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(writeBytes(elsewhere + "/a.txt", "new a"));
    QVERIFY(writeBytes(elsewhere + "/b.txt", "new b"));
    QVERIFY(QFile::link(elsewhere + "/a.txt", earlier + "/bin/a.txt"));
    QVERIFY(QFile::link(elsewhere, earlier + "/data"));
    inst.setRecord("7", earlier);

    UpdateRun run(requestFor(7), inst.install());
    RunEnd end(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QVERIFY2(end.end == "finished", qPrintable(end.log.join('\n')));
    const QStringList fetched = TestInstallation::fileRequests(web.requestedPaths());
    QVERIFY2(fetched.contains("/7/bin/a.txt") && fetched.contains("/7/data/b.txt"),
             qPrintable(fetched.join(' ')));
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("new a"));
    QCOMPARE(readBytes(inst.installFile("b.txt")), QByteArray("new b"));
    QCOMPARE(QFileInfo(inst.installFile("a.txt")).isSymLink(), false);
    QCOMPARE(readBytes(elsewhere + "/a.txt"), QByteArray("new a"));
    QCOMPARE(readBytes(elsewhere + "/b.txt"), QByteArray("new b"));
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files), QStringList({"a.txt", "b.txt"}));
    QVERIFY(!inst.hasRecord());
}

void TestInstallIntegrity::swappedAfterTheCheckIsNotInstalled_data()
{
    QTest::addColumn<QString>("swapped");
    QTest::newRow("a plain file") << "bin/a.txt";
    QTest::newRow("the list") << TestInstallation::clientType() + ".ini";
}

// A download directory that others may write, whose file or list is
// replaced between the download and the install by other bytes (of the same
// length for the file, which the length alone would let through): nothing
// of them is installed, and the next run fetches the file again.
void TestInstallIntegrity::swappedAfterTheCheckIsNotInstalled()
{
    QFETCH(QString, swapped);
    TestInstallation inst;
    TestProduct product;
    product.addPlain("bin", "a.txt", "new a");
    product.addPlain("bin", "b.txt", "new b");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    QVERIFY(writeBytes(inst.installFile("a.txt"), "old a"));

    UpdateRun run(requestFor(7), inst.install());
    RunEnd end(run);
    const QString listName = TestInstallation::clientType() + ".ini";
    const QMetaObject::Connection swapping =
        connect(&run, &UpdateRun::phaseChanged, [&](UpdateRun::Phase phase) {
            if (phase != UpdateRun::Phase::Installing)
                return;
            const QString directory = run.temporaryDirectory();
            ::chmod(QFile::encodeName(directory).constData(), 0777);
            const QString path = directory + "/" + swapped;
            QByteArray bytes = readBytes(path);
            if (swapped == listName)
                bytes += "\n[planted]\nx.txt=0123456789abcdef0123456789abcdef::1\n";
            else
                bytes = "bad a";
            QFile::remove(path);
            writeBytes(path, bytes);
        });
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    disconnect(swapping);
    QCOMPARE(end.end, QString("failed"));
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("old a"));
    QVERIFY(!QFileInfo::exists(inst.installFile("x.txt")));
    if (swapped == listName) {
        QCOMPARE(end.failure,
                 QString("The downloaded file list could not be read. Press Retry to fetch it "
                         "again."));
        QVERIFY(end.log.contains("Update failed: unable to read " + run.temporaryDirectory() + "/" +
                                 listName));
    } else {
        const QString refused = "Wrong checksum " + inst.installFile("a.txt") + "!";
        QVERIFY2(end.log.contains(refused), qPrintable(end.log.join('\n')));
        QCOMPARE(readBytes(inst.installFile("b.txt")), QByteArray("new b"));
    }
    QVERIFY(inst.hasRecord());

    const auto fetchesOfA = [&web] {
        return TestInstallation::fileRequests(web.requestedPaths()).count("/7/bin/a.txt");
    };
    const qsizetype fetchedBefore = fetchesOfA();
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QVERIFY2(end.end == "finished", qPrintable(end.log.join('\n')));
    if (swapped != listName)
        QCOMPARE(fetchesOfA(), fetchedBefore + 1);
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("new a"));
    QCOMPARE(readBytes(inst.installFile("b.txt")), QByteArray("new b"));
}

QTEST_MAIN(TestInstallIntegrity)
#include "tst_installintegrity.moc"

// The install on real file systems: full disks, failing syncs, a kill at any
// point. Mounting needs root; without it the cases that need a mount are
// skipped. Linked against the sync trace library: KVL_SYNC_FAIL set here
// fails chosen calls of this process.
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

namespace
{

using namespace installtest;

// A tmpfs on `path` for the life of the object.
class TmpfsMount
{
public:
    TmpfsMount(const QString &path, const QString &size) : path(path)
    {
        QDir().mkpath(path);
        mounted =
            QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted)
            QProcess::execute("umount", {"-l", path});
    }
    bool isMounted() const { return mounted; }
    bool resize(const QString &size) const
    {
        return QProcess::execute("mount", {"-o", "remount,size=" + size, path}) == 0;
    }

private:
    QString path;
    bool mounted = false;
};

#define REQUIRE_MOUNT(mount)                                                                       \
    if (!(mount).isMounted())                                                                      \
    QSKIP("mounting a tmpfs needs root")

// What the trace of one install (see synctrace.cpp) says about durability: a
// new file takes its installed name only after a sync that began once the
// file lay complete under its staging name, and a sync that began after the
// last such name ends before the install reports. `placed` gets the
// installed paths given to new files.
QStringList durabilityFaults(const QByteArray &trace, QStringList *placed)
{
    static const QSet<QByteArray> syncCalls{"syncfs", "fsync", "fdatasync", "sync"};
    static const QSet<QByteArray> nameCalls{"rename", "renameat", "renameat2", "link", "linkat"};
    const QString prefix = DirectoryUpdate::stagingPrefix();
    QStringList faults;
    QHash<QString, int> stagedAt;
    // Begin and end lines of the syncs that succeeded.
    QList<QPair<int, int>> syncs;
    QHash<QByteArray, QList<int>> running;
    int lastPlaced = -1;
    bool finished = false;
    const auto syncedBetween = [&syncs](int after, int before) {
        for (const auto &sync : syncs)
            if (sync.first > after && sync.second < before)
                return true;
        return false;
    };
    const QList<QByteArray> lines = trace.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split('\t');
        const QByteArray &call = fields[0];
        if (call == "staged" && fields.size() == 2) {
            const QFileInfo staging(QFile::decodeName(fields[1]));
            stagedAt[staging.path() + '/' + staging.fileName().mid(prefix.size())] = i;
        } else if (call.endsWith("-begin") && fields.size() == 2) {
            running[call.chopped(6) + fields[1]].append(i);
        } else if (syncCalls.contains(call) && fields.size() == 3) {
            // Two syncs of one file system may overlap: the earlier begin
            // is the one that proves less.
            QList<int> &begun = running[call + fields[1]];
            if (!begun.isEmpty() && fields[2] == "0")
                syncs.append({begun.takeFirst(), i});
        } else if (nameCalls.contains(call) && fields.size() == 4 && fields[3] == "0") {
            const QString to = QFile::decodeName(fields[2]);
            if (!stagedAt.contains(to))
                continue;
            placed->append(to);
            lastPlaced = i;
            if (!syncedBetween(stagedAt.value(to), i))
                faults << QStringLiteral("%1 took its name (%2) with no sync since it was staged")
                              .arg(to, QString::fromLatin1(call));
        } else if (call == "finished") {
            finished = true;
            if (lastPlaced >= 0 && !syncedBetween(lastPlaced, i))
                faults << QStringLiteral("the install finished with no sync after its last name");
        }
    }
    if (!finished)
        faults << QStringLiteral("the install did not finish");
    return faults;
}

// Chosen calls of this process fail while the object lives (see synctrace.cpp).
class InjectedFaults
{
public:
    explicit InjectedFaults(const QByteArray &faults) { qputenv("KVL_SYNC_FAIL", faults); }
    ~InjectedFaults() { qunsetenv("KVL_SYNC_FAIL"); }
};

} // namespace

class TestInstallSafety : public QObject
{
    Q_OBJECT

private slots:
    void killDuringInstall_data();
    void killDuringInstall();
    void killWithoutHardLinks_data();
    void killWithoutHardLinks();
    void syncedBeforeNamesAndAtTheEnd_data();
    void syncedBeforeNamesAndAtTheEnd();
    void failedSyncFailsTheBatch_data();
    void failedSyncFailsTheBatch();
    void failedSyncFailsTheRun();
    void installRunsOutOfSpaceMidFile();
    void freeSpaceRefusals_data();
    void freeSpaceRefusals();
};

void TestInstallSafety::killDuringInstall_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("occurrence");
    QTest::newRow("first file staged") << "Staged" << 1;
    QTest::newRow("all staged and synced, before the first rename") << "Synced" << 1;
    QTest::newRow("between renames") << "Renamed" << 2;
    QTest::newRow("special file given its second name") << "MovedAside" << 1;
    QTest::newRow("before the last rename") << "Renamed" << 4;
}

// Whenever the install is killed, every installed file is its whole old or
// its whole new version, and the next run completes the update.
void TestInstallSafety::killDuringInstall()
{
    QFETCH(QString, step);
    QFETCH(int, occurrence);
    DirUpdateTree tree;
    const QByteArray oldBig = sampleContent(2 << 20, 7);
    const QByteArray newBig = sampleContent(3 << 20, 8);
    const Tree before{
        {"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"update", "old updater"}, {"big.bin", oldBig}};
    const Tree after{{"a.txt", "new a"},
                     {"sub/b.txt", "new b"},
                     {"update", "new updater"},
                     {"big.bin", newBig},
                     {"c.txt", "new c"}};
    tree.plain("data", "a.txt", after["a.txt"]);
    tree.packed("data", "big.gz", "big.bin", newBig);
    tree.plain("data", "c.txt", after["c.txt"]);
    tree.plain("data", "sub/b.txt", after["sub/b.txt"]);
    tree.plain("bin", "update", after["update"]);
    tree.writeIni();
    for (auto it = before.begin(); it != before.end(); ++it)
        tree.install(it.key(), it.value());

    QProcess killer;
    killer.start(
        QStringLiteral(KVL_DIRUPDATEKILLER),
        {tree.source(), tree.productIni(), tree.target(), step, QString::number(occurrence)});
    QVERIFY(killer.waitForFinished(60000));
    QCOMPARE(killer.exitStatus(), QProcess::CrashExit);
    QCOMPARE(killer.exitCode(), SIGKILL);

    const QString prefix = DirectoryUpdate::stagingPrefix();
    const Tree killed = DirUpdateTree::snapshot(tree.target());
    for (auto it = after.begin(); it != after.end(); ++it) {
        const QByteArray now = killed.value(it.key(), "<missing>");
        const bool oldOrNew = now == it.value() || now == before.value(it.key(), "<missing>");
        QVERIFY2(oldOrNew, qPrintable(it.key() + " is neither old nor new: " +
                                      QString::number(now.size()) + " bytes"));
    }
    for (auto it = killed.begin(); it != killed.end(); ++it) {
        const QString name = QFileInfo(it.key()).fileName();
        QVERIFY2(after.contains(it.key()) || name.startsWith(prefix) || name == "_old_update",
                 qPrintable(it.key()));
    }

    // The next start: moved-aside files go first, then the install again.
    removeOldFiles(tree.target());
    DirectoryUpdate rerun;
    QVERIFY(rerun.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(rerun.failedCount(), 0);
    Tree installed = DirUpdateTree::snapshot(tree.target());
    installed.remove("_old_update");
    QCOMPARE(installed, after);
}

void TestInstallSafety::killWithoutHardLinks_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("occurrence");
    const QList<QPair<QString, QString>> fileSystems{
        {"no hard links", "link=1,linkat=1"},
        {"no hard links, no swap", "link=1,linkat=1,renameat2-exchange=22"}};
    const QList<QPair<QString, int>> steps{{"Staged", 1},  {"Staged", 2},     {"Synced", 1},
                                           {"Renamed", 1}, {"MovedAside", 1}, {"Renamed", 2}};
    for (const auto &fileSystem : fileSystems)
        for (const auto &step : steps)
            QTest::addRow("%s, %s %d", qPrintable(fileSystem.first), qPrintable(step.first),
                          step.second)
                << fileSystem.second << step.first << step.second;
}

// Where the running updater cannot get a second name by a link, a kill at
// any step leaves "update" whole, old or new, and "_old_update" only beside
// it; the next run completes the update.
void TestInstallSafety::killWithoutHardLinks()
{
    QFETCH(QString, faults);
    QFETCH(QString, step);
    QFETCH(int, occurrence);
    DirUpdateTree tree;
    const Tree before{{"update", "old updater"}, {"z.txt", "old z"}};
    const Tree after{{"update", "new updater"}, {"z.txt", "new z"}};
    tree.plain("bin", "update", after["update"]);
    tree.plain("bin", "z.txt", after["z.txt"]);
    tree.writeIni();
    for (auto it = before.begin(); it != before.end(); ++it)
        tree.install(it.key(), it.value());

    QProcess killer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KVL_SYNC_FAIL", faults);
    killer.setProcessEnvironment(environment);
    killer.start(
        QStringLiteral(KVL_DIRUPDATEKILLER),
        {tree.source(), tree.productIni(), tree.target(), step, QString::number(occurrence)});
    QVERIFY(killer.waitForFinished(60000));
    QVERIFY2(killer.exitStatus() == QProcess::CrashExit,
             killer.readAllStandardOutput().constData());

    const QString prefix = DirectoryUpdate::stagingPrefix();
    Tree killed = DirUpdateTree::snapshot(tree.target());
    QVERIFY2(killed.contains("update"), qPrintable(QStringList(killed.keys()).join(' ')));
    if (killed.contains("_old_update"))
        QCOMPARE(killed.take("_old_update"), QByteArray("old updater"));
    for (auto it = killed.begin(); it != killed.end(); ++it) {
        if (QFileInfo(it.key()).fileName().startsWith(prefix))
            continue;
        QVERIFY2(it.value() == before.value(it.key()) || it.value() == after.value(it.key()),
                 qPrintable(it.key() + ": " + it.value()));
    }

    removeOldFiles(tree.target());
    const InjectedFaults failing(faults.toLatin1());
    DirectoryUpdate rerun;
    QVERIFY(rerun.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(rerun.failedCount(), 0);
    Tree installed = DirUpdateTree::snapshot(tree.target());
    const QByteArray aside = installed.take("_old_update");
    QVERIFY2(aside == before["update"] || aside == after["update"], aside.constData());
    QCOMPARE(installed, after);
}

// A kill leaves the page cache in place; the trace of the install's syncs and
// renames shows what a power cut would find instead. Each way of placing a
// file is in it: a staging name renamed over an old file (a.txt, big.bin),
// over a running updater's file (update), and a new name linked to its
// download (n.txt, sub/b.txt). Where the file system cannot be synced as a
// whole, the files and directories are synced one by one.
void TestInstallSafety::syncedBeforeNamesAndAtTheEnd_data()
{
    QTest::addColumn<QString>("injected");
    QTest::newRow("syncfs") << "";
    QTest::newRow("fsync where there is no syncfs") << "syncfs=38";
}

void TestInstallSafety::syncedBeforeNamesAndAtTheEnd()
{
    QFETCH(QString, injected);
    DirUpdateTree tree;
    const QByteArray newBig = sampleContent(3 << 20, 9);
    tree.plain("data", "a.txt", "new a");
    tree.plain("data", "n.txt", "new n");
    tree.plain("data", "sub/b.txt", "new b");
    tree.plain("bin", "update", "new updater");
    tree.packed("data", "big.gz", "big.bin", newBig);
    tree.writeIni();
    tree.install("a.txt", "old a");
    tree.install("update", "old updater");
    tree.install("big.bin", "old big");

    const QString tracePath = tree.rootPath() + "/trace";
    QProcess tracer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KVL_SYNC_TRACE", tracePath);
    environment.insert("KVL_SYNC_FAIL", injected);
    tracer.setProcessEnvironment(environment);
    tracer.start(QStringLiteral(KVL_DIRUPDATETRACER),
                 {tree.source(), tree.productIni(), tree.target()});
    QVERIFY(tracer.waitForFinished(60000));
    QCOMPARE(tracer.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tracer.exitCode() == 0, tracer.readAllStandardError().constData());
    QCOMPARE(tracer.readAllStandardOutput(), QByteArray("0 failed\n"));

    const QByteArray trace = readBytes(tracePath);
    QStringList placed;
    const QStringList faults = durabilityFaults(trace, &placed);
    if (!faults.isEmpty())
        qInfo().noquote() << "The trace:\n" + QString::fromUtf8(trace);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    const QString target = QDir(tree.target()).canonicalPath() + '/';
    QStringList names;
    for (const QString &path : placed)
        names << QString(path).remove(0, target.size());
    names.sort();
    QCOMPARE(names, QStringList({"a.txt", "big.bin", "n.txt", "sub/b.txt", "update"}));
    Tree installed = DirUpdateTree::snapshot(tree.target());
    installed.remove("_old_update");
    QCOMPARE(installed, Tree({{"a.txt", "new a"},
                              {"n.txt", "new n"},
                              {"sub/b.txt", "new b"},
                              {"update", "new updater"},
                              {"big.bin", newBig}}));
}

void TestInstallSafety::failedSyncFailsTheBatch_data()
{
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<QString>("failedPath");
    QTest::newRow("syncfs") << QByteArray("syncfs=5") << "";
    // The first new file of the batch, in list order.
    QTest::newRow("fsync where there is no syncfs")
        << QByteArray("syncfs=38,fsync=5") << "/" + DirectoryUpdate::stagingPrefix() + "update";
}

// A sync that fails fails the install: no new file of the batch takes its
// name, whatever written data may not be on the disk; nothing is left under
// a staging name, and the next run installs everything.
void TestInstallSafety::failedSyncFailsTheBatch()
{
    QFETCH(QByteArray, faults);
    QFETCH(QString, failedPath);
    DirUpdateTree tree;
    const QByteArray newBig = sampleContent(3 << 20, 10);
    const Tree before{{"a.txt", "old a"}, {"update", "old updater"}, {"big.bin", "old big"}};
    const Tree after{{"a.txt", "new a"},
                     {"n.txt", "new n"},
                     {"sub/b.txt", "new b"},
                     {"update", "new updater"},
                     {"big.bin", newBig}};
    tree.plain("data", "a.txt", after["a.txt"]);
    tree.plain("data", "n.txt", after["n.txt"]);
    tree.plain("data", "sub/b.txt", after["sub/b.txt"]);
    tree.plain("bin", "update", after["update"]);
    tree.packed("data", "big.gz", "big.bin", newBig);
    tree.writeIni();
    for (auto it = before.begin(); it != before.end(); ++it)
        tree.install(it.key(), it.value());

    DirectoryUpdate update;
    QStringList log;
    connect(&update, &DirectoryUpdate::message, [&log](const QString &text) { log << text; });
    {
        const InjectedFaults failing(faults);
        QVERIFY(update.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    }
    const QString expected =
        "Could not write " + tree.target() + failedPath + " to disk: Input/output error";
    QCOMPARE(update.writeFailure(), expected);
    QCOMPARE(update.firstFailure(), expected);
    QCOMPARE(update.failedCount(), int(after.size()));
    QVERIFY2(log.contains(expected), qPrintable(log.join('\n')));
    Tree installed = DirUpdateTree::snapshot(tree.target());
    // The running updater's second name, taken before the batch.
    QCOMPARE(installed.take("_old_update"), QByteArray("old updater"));
    QCOMPARE(installed, before);

    // The next start: moved-aside files go first.
    removeOldFiles(tree.target());
    DirectoryUpdate rerun;
    QVERIFY(rerun.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(rerun.failedCount(), 0);
    QVERIFY(rerun.writeFailure().isEmpty());
    installed = DirUpdateTree::snapshot(tree.target());
    installed.remove("_old_update");
    QCOMPARE(installed, after);
}

// The run ends as failed with the sync's reason, keeps its record and
// download, and the next run installs from them.
void TestInstallSafety::failedSyncFailsTheRun()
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
    {
        const InjectedFaults failing("syncfs=5");
        QCOMPARE(run.start(), UpdateRun::StartResult::Started);
        QVERIFY(end.wait());
    }
    QCOMPARE(end.end, QString("failed"));
    QCOMPARE(end.failure, "Could not write " + inst.install() + " to disk: Input/output error");
    QVERIFY(startingWith(end.log, "Update finished").isEmpty());
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("old a"));
    QVERIFY(inst.hasRecord());

    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QVERIFY2(end.end == "finished", qPrintable(end.log.join('\n')));
    QCOMPARE(readBytes(inst.installFile("a.txt")), QByteArray("new a"));
    QVERIFY(!inst.hasRecord());
}

void TestInstallSafety::installRunsOutOfSpaceMidFile()
{
    DirUpdateTree tree;
    TmpfsMount disk(tree.target(), "4m");
    REQUIRE_MOUNT(disk);
    const QByteArray oldLib = sampleContent(1 << 20, 3);
    const QByteArray newLib = sampleContent(7 << 19, 4);
    tree.packed("data", "lib.gz", "lib.bin", newLib);
    tree.plain("data", "small.txt", "small");
    tree.writeIni();
    tree.install("lib.bin", oldLib);

    // Another program filled the disk after any check: the writes tell.
    DirectoryUpdate update;
    QStringList log;
    connect(&update, &DirectoryUpdate::message, [&log](const QString &text) { log << text; });
    QVERIFY(update.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(update.failedCount(), 1);
    QVERIFY2(log.contains("Can't unzip data/lib.gz!"), qPrintable(log.join('\n')));
    QVERIFY2(log.contains(tree.targetPath("lib.bin") + ": No space left on device"),
             qPrintable(log.join('\n')));
    QCOMPARE(update.firstFailure(), QString("Can't unzip data/lib.gz! (No space left on device)"));
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"lib.bin", oldLib}, {"small.txt", "small"}}));

    QVERIFY(disk.resize("16m"));
    DirectoryUpdate rerun;
    QVERIFY(rerun.updateContent(nullptr, tree.source(), tree.productIni(), tree.target()));
    QCOMPARE(rerun.failedCount(), 0);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"lib.bin", newLib}, {"small.txt", "small"}}));
}

void TestInstallSafety::freeSpaceRefusals_data()
{
    QTest::addColumn<bool>("downloadSide");
    QTest::newRow("temporary folder too small") << true;
    QTest::newRow("installation too small: failed") << false;
}

// Refused before anything changes, with the record kept; once there is
// room the same run goes through.
void TestInstallSafety::freeSpaceRefusals()
{
    QFETCH(bool, downloadSide);
    TestInstallation inst;
    TmpfsMount disk(downloadSide ? inst.tmp() : inst.install(), downloadSide ? "1m" : "3m");
    REQUIRE_MOUNT(disk);
    const QByteArray oldBig = sampleContent(3 << 19, 5);
    const QByteArray newBig = sampleContent(2 << 20, 6);
    TestProduct product;
    product.addPlain("bin", "big.bin", newBig);
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    if (!downloadSide)
        QVERIFY(writeBytes(inst.installFile("big.bin"), oldBig));

    UpdateRun run(requestFor(7), inst.install());
    RunEnd end(run);
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    const QString where = downloadSide ? run.temporaryDirectory() : inst.install();
    const QStringList refusals =
        startingWith(end.log, "Not enough free space in " + where + ": 2.00 MiB needed, ");
    QVERIFY2(refusals.size() == 1, qPrintable(end.log.join('\n')));
    QVERIFY2(refusals.first().endsWith(" free"), qPrintable(refusals.first()));
    QCOMPARE(end.end, QString("failed"));
    if (downloadSide) {
        QVERIFY(TestInstallation::fileRequests(web.requestedPaths()).isEmpty());
        // The same figures, with what to do about them.
        QCOMPARE(end.failure,
                 refusals.first() + ". Free some space or set tempdir= in update.ini.");
    } else {
        QCOMPARE(end.failure, "There is no room to install the update (" + refusals.first() +
                                  "). Free some space and press Retry.");
    }
    QVERIFY(inst.hasRecord());
    QCOMPARE(readBytes(inst.installFile("big.bin")), downloadSide ? QByteArray() : oldBig);

    QVERIFY(disk.resize("16m"));
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QVERIFY(end.wait());
    QVERIFY2(end.end == "finished", qPrintable(end.log.join('\n')));
    QCOMPARE(readBytes(inst.installFile("big.bin")), newBig);
    QVERIFY(!inst.hasRecord());
}

QTEST_MAIN(TestInstallSafety)
#include "tst_installsafety.moc"

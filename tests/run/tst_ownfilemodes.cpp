// What a run makes for itself has its own modes, whatever the umask: a real
// update under umask 000, against nginx.
#include "run/updaterun.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/testinstallation.h"

#include <QDirIterator>
#include <QtTest>

#include <sys/stat.h>

namespace
{
UpdateRequest requestFor(int version)
{
    UpdateRequest request;
    request.mode = UpdateRequest::Mode::Interactive;
    request.clientType = TestInstallation::clientType();
    request.version = version;
    return request;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// read yields 07777, which matches none of the modes expected below, so a missing file fails the
// comparison instead of slipping through.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777)
                                                                    : mode_t(07777);
}

// Every directory below and including `top`, with its mode.
QMap<QString, mode_t> directoryModes(const QString &top)
{
    // The map starts with `top` itself because the iterator yields only what lies below it.
    QMap<QString, mode_t> modes{{top, modeOf(top)}};
    // Without QDir::Hidden, directories whose names begin with a dot would go unchecked.
    QDirIterator it(top, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        modes.insert(path, modeOf(path));
    }
    return modes;
}
} // namespace

class TestOwnFileModes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void modesUnderUmaskZero_data();
    void modesUnderUmaskZero();

private:
    mode_t savedUmask = 022;
};

void TestOwnFileModes::initTestCase()
{
    // The umask belongs to the whole process. At 0 it strips nothing, so a file or directory gets
    // exactly the mode its creator asks for; the old value is kept for cleanupTestCase().
    savedUmask = ::umask(0);
}

void TestOwnFileModes::cleanupTestCase()
{
    ::umask(savedUmask);
}

void TestOwnFileModes::modesUnderUmaskZero_data()
{
    QTest::addColumn<bool>("configured");
    // tempdir= names a folder that does not exist yet, below one that does not either.
    QTest::newRow("tempdir in update.ini") << true;
    // No update.ini at all: the run's record makes it; the system's
    // temporary folder is used.
    QTest::newRow("no update.ini") << false;
}

void TestOwnFileModes::modesUnderUmaskZero()
{
    QFETCH(bool, configured);
    TestInstallation inst;
    TestProduct product = TestInstallation::smallProduct();
    // The nested path makes the download hold directories several levels deep; "bin/lib/deep" is
    // looked for in the snapshot later.
    product.addPlain("bin", "lib/deep/x.so", "deep");
    QVERIFY(product.publish(inst.mirror(), "7", TestInstallation::clientType()));
    NginxServer web(inst.mirror());
    QVERIFY2(web.start(), qPrintable(web.errorString()));
    inst.setMirrors({web.baseUrl()});
    QVERIFY(writeBytes(inst.installFile("update.log"), "the run before\n"));
    // Proves that the umask is in force: a plain write gives 0666, so the tighter modes checked
    // after the run cannot come from the environment.
    QCOMPARE(modeOf(inst.installFile("update.log")), mode_t(0666));

    const QString parent = inst.installFile("work");
    // The relative tempdir is resolved against the installation folder: "work/tmp" becomes
    // <install>/work/tmp, and neither level exists before the run.
    const QString base = configured ? parent + "/tmp" : inst.tmp();
    if (configured) {
        QVERIFY(writeBytes(inst.installFile("update.ini"), "[update]\ntempdir=work/tmp\n"));
        QCOMPARE(modeOf(inst.installFile("update.ini")), mode_t(0666));
    }

    UpdateRun run(requestFor(7), inst.install());
    QMap<QString, mode_t> downloadModes;
    // Connected before start() so that the change to Installing cannot be missed. The modes are
    // copied here and compared after the run has ended.
    QObject::connect(&run, &UpdateRun::phaseChanged, &run, [&](UpdateRun::Phase phase) {
        // The whole download is there, not yet removed.
        if (phase == UpdateRun::Phase::Installing)
            downloadModes = directoryModes(run.temporaryDirectory());
    });
    bool ended = false;
    QObject::connect(&run, &UpdateRun::finished, &run, [&] { ended = true; });
    QStringList failures;
    QObject::connect(&run, &UpdateRun::failed, &run, [&](const QString &why) { failures << why; });
    QObject::connect(&run, &UpdateRun::cancelled, &run, [&] { failures << "cancelled"; });
    QCOMPARE(run.start(), UpdateRun::StartResult::Started);
    QCOMPARE(run.temporaryDirectory(), base + "/korvalink_temp_0");
    // Failure or cancellation also ends the wait, so a broken run is reported at once with its
    // reasons instead of after the full 60 s.
    QTRY_VERIFY_WITH_TIMEOUT(ended || !failures.isEmpty(), 60000);
    QVERIFY2(ended, qPrintable(failures.join('\n')));

    // The download: the temporary directory and every directory below it.
    QVERIFY2(downloadModes.contains(run.temporaryDirectory() + "/bin/lib/deep"),
             qPrintable(QStringList(downloadModes.keys()).join('\n')));
    // Without these two checks the loop below could pass on a snapshot that missed most of the
    // tree.
    QVERIFY(downloadModes.contains(run.temporaryDirectory() + "/data"));
    for (auto it = downloadModes.cbegin(); it != downloadModes.cend(); ++it)
        QVERIFY2(it.value() == 0700,
                 qPrintable(QString("%1: %2").arg(it.key()).arg(it.value(), 0, 8)));
    // The folders it was made in, as the run made them.
    if (configured) {
        QCOMPARE(modeOf(parent), mode_t(0700));
        QCOMPARE(modeOf(base), mode_t(0700));
    }

    QCOMPARE(modeOf(inst.installFile("update.log")), mode_t(0644));
    // The earlier log began at 0666, so its content must end up under the new name with the
    // narrower mode as well.
    QCOMPARE(modeOf(inst.installFile("update.log.1")), mode_t(0644));
    QCOMPARE(readBytes(inst.installFile("update.log.1")), QByteArray("the run before\n"));
    // Holds for both rows: a file that existed at 0666 ends at 0600, and one made by the run has
    // 0600 too.
    QCOMPARE(modeOf(inst.installFile("update.ini")), mode_t(0600));
    QCOMPARE(QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
                 .value("installed/version")
                 .toString(),
             QString("7"));
    // Recording the installed version must leave the setting that was already in the file intact.
    if (configured)
        QCOMPARE(QSettings(inst.installFile("update.ini"), QSettings::IniFormat)
                     .value("update/tempdir")
                     .toString(),
                 QString("work/tmp"));
    // No sibling such as "update.ini.<suffix>" may remain once the run has ended, hidden ones
    // included.
    QCOMPARE(QDir(inst.install()).entryList({"update.ini.*"}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

QTEST_GUILESS_MAIN(TestOwnFileModes)
#include "tst_ownfilemodes.moc"

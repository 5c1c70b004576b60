#include "core/applicationfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestApplicationFiles : public QObject
{
    Q_OBJECT

private slots:
    void removeOldFilesDeletesOnlyMovedAsideFiles();
    void isSpecialFileName_data();
    void isSpecialFileName();
    void listMayWriteAndDelete_data();
    void listMayWriteAndDelete();
};

void TestApplicationFiles::removeOldFilesDeletesOnlyMovedAsideFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // With what a killed write of update.ini left: its name and six letters.
    const QStringList doomed = {"_old_update",        "_old_libQtCore.so.4",
                                "_old_libQtGui.so.4", "_old_libQtNetwork.so.4",
                                "update.ini.zlQLVU",  "update.ini.ABCDEF"};
    const QStringList kept = {"update",
                              "libQtCore.so.4",
                              "_old_UPDATE",
                              "_old_kvlclient",
                              "old_update",
                              "_old_update.bak",
                              "x_old_update",
                              "sub/_old_update",
                              "update.ini",
                              "update.ini.lock",
                              "update.ini.abc12f",
                              "update.ini.abcdefg",
                              "mirrors.ini.abcdef",
                              "sub/update.ini.abcdef"};
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    // A directory or a link of that name is no such leftover.
    QVERIFY(QDir(dir.path()).mkdir("update.ini.Direct"));
    QVERIFY(QFile::link(dir.filePath("update"), dir.filePath("update.ini.Linked")));
    for (const QString &name : doomed + kept) {
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(name));
    }

    removeOldFiles(dir.path());

    for (const QString &name : doomed)
        QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
    QVERIFY(QFileInfo(dir.filePath("update.ini.Direct")).isDir());
    QVERIFY(QFileInfo(dir.filePath("update.ini.Linked")).isSymLink());
    // Nothing to delete is no failure.
    removeOldFiles(dir.path());
}

void TestApplicationFiles::isSpecialFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("special");

    QTest::newRow("updater") << "update" << true;
    QTest::newRow("core") << "libQtCore.so.4" << true;
    QTest::newRow("gui") << "libQtGui.so.4" << true;
    QTest::newRow("network") << "libQtNetwork.so.4" << true;
    QTest::newRow("lower case") << "libqtgui.so.4" << false;
    QTest::newRow("upper case") << "UPDATE" << false;
    QTest::newRow("full path") << "/opt/korvalink/update" << false;
    QTest::newRow("relative path") << "bin/update" << false;
    QTest::newRow("prefixed") << "_old_update" << false;
    QTest::newRow("longer") << "update.ini" << false;
    QTest::newRow("empty") << "" << false;
}

void TestApplicationFiles::isSpecialFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, special);
    QCOMPARE(::isSpecialFileName(name), special);
}

void TestApplicationFiles::listMayWriteAndDelete_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("writeUnsigned");
    QTest::addColumn<bool>("writeVerified");
    QTest::addColumn<bool>("deleteAny");

    QTest::newRow("product file") << "data/world.dat" << true << true << true;
    QTest::newRow("client") << "kvlclient_linux_amd64" << true << true << true;
    // A new updater arrives as an entry, but no list takes it away.
    QTest::newRow("updater") << "update" << true << true << false;
    QTest::newRow("updater, dotted") << "./update" << true << true << false;
    QTest::newRow("updater, detour") << "sub/../update" << true << true << false;
    // Replaced only from a verified list, removed by none: no run starts without it.
    QTest::newRow("mirrors") << "mirrors.ini" << false << true << false;
    QTest::newRow("mirrors, dotted") << "./mirrors.ini" << false << true << false;
    QTest::newRow("mirrors, doubled slash") << "sub//../mirrors.ini" << false << true << false;
    for (const char *own : {"update.ini", "update.lock", "update.log", "update.log.1"}) {
        QTest::newRow(own) << own << false << false << false;
        QTest::newRow(qPrintable(QStringLiteral("%1, detour").arg(own)))
            << QStringLiteral("x/../") + own << false << false << false;
    }
    // The names count at the top of the installation only, and case-sensitively.
    QTest::newRow("deeper mirrors") << "sub/mirrors.ini" << true << true << true;
    QTest::newRow("deeper update.log") << "sub/update.log" << true << true << true;
    QTest::newRow("deeper updater") << "bin/update" << true << true << true;
    QTest::newRow("other case") << "Update.ini" << true << true << true;
    QTest::newRow("longer name") << "update.log.2" << true << true << true;
    QTest::newRow("moved aside") << "_old_update" << true << true << true;
}

void TestApplicationFiles::listMayWriteAndDelete()
{
    QFETCH(QString, path);
    QFETCH(bool, writeUnsigned);
    QFETCH(bool, writeVerified);
    QFETCH(bool, deleteAny);
    QCOMPARE(mayListWrite(path, false), writeUnsigned);
    QCOMPARE(mayListWrite(path, true), writeVerified);
    QCOMPARE(mayListDelete(path), deleteAny);
}

QTEST_APPLESS_MAIN(TestApplicationFiles)
#include "tst_applicationfiles.moc"

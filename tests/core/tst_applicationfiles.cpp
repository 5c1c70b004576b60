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
};

void TestApplicationFiles::removeOldFilesDeletesOnlyMovedAsideFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList doomed = {"_old_update", "_old_libQtCore.so.4", "_old_libQtGui.so.4",
                                "_old_libQtNetwork.so.4"};
    const QStringList kept = {"update",     "libQtCore.so.4",  "_old_UPDATE",  "_old_kvlclient",
                              "old_update", "_old_update.bak", "x_old_update", "sub/_old_update"};
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    for (const QString &name : doomed + kept) {
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(name));
    }

    removeOldFiles(dir.path());

    for (const QString &name : doomed)
        QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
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

QTEST_APPLESS_MAIN(TestApplicationFiles)
#include "tst_applicationfiles.moc"

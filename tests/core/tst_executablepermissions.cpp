#include "core/executablepermissions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestExecutablePermissions : public QObject
{
    Q_OBJECT

private slots:
    void setsExactly755WhereNameQualifies_data();
    void setsExactly755WhereNameQualifies();
    void missingFileIsSilent();
};

namespace
{

constexpr mode_t initialMode = 0666;

mode_t modeOf(const QString &path)
{
    struct stat info;
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

} // namespace

void TestExecutablePermissions::setsExactly755WhereNameQualifies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("executable");

    QTest::newRow("client") << "kvlclient_linux_amd64" << true;
    QTest::newRow("updater") << "update" << true;
    QTest::newRow("32-bit client") << "kvlclient_linux_x86" << true;
    QTest::newRow("library .so") << "libfoo.so" << true;
    QTest::newRow("library .so.4") << "libQtNetwork.so.4" << true;
    QTest::newRow("updater in a subdirectory") << "sub/dir/update" << true;
    QTest::newRow("file named so") << "so" << false;
    QTest::newRow("file named so.4") << "so.4" << false;
    QTest::newRow("longer version suffix") << "libfoo.so.4.8.1" << false;
    QTest::newRow("capital suffix") << "plugin.SO" << false;
    QTest::newRow("capital name") << "Update" << false;
    QTest::newRow("name with suffix") << "update.sh" << false;
    QTest::newRow("text") << "readme.txt" << false;
    QTest::newRow("directory named like a library") << "libbar.so/data.txt" << false;
}

void TestExecutablePermissions::setsExactly755WhereNameQualifies()
{
    QFETCH(QString, name);
    QFETCH(bool, executable);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(name);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(chmod(QFile::encodeName(path).constData(), initialMode), 0);

    makeSingleFileExecutable(path);

    QCOMPARE(modeOf(path), executable ? mode_t(0755) : initialMode);
}

void TestExecutablePermissions::missingFileIsSilent()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("update"));
    makeSingleFileExecutable(path);
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestExecutablePermissions)
#include "tst_executablepermissions.moc"

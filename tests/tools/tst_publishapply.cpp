// The publisher's output applied by the updater's own DirectoryUpdate: what a
// mirror serves for a version must turn an installation of the version
// before it into exactly the new tree.

#include "install/directoryupdate.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace
{

using Tree = QMap<QString, QByteArray>;

// Names the product list inside a version directory, as in out/1/client_linux_amd64.ini.
const QString clientType = QStringLiteral("client_linux_amd64");

// Makes root hold exactly the given tree: whatever was there before is removed first, so nothing
// from an earlier version can slip into the next one. A failing check here ends only this helper.
// The test is marked as failed, but its caller goes on.
void writeTree(const QString &root, const Tree &tree)
{
    QVERIFY(QDir(root).removeRecursively());
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(it.value()), it.value().size());
    }
}

// Keys are paths relative to root, so the result compares directly with the tree literals below.
// Empty directories leave no trace in it, and a file that can't be opened is absent, which makes
// the comparison fail.
Tree readTree(const QString &root)
{
    Tree tree;
    // With hidden files included, a dot file that an update left behind shows up as a difference.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            tree.insert(QDir(root).relativeFilePath(path), file.readAll());
    }
    return tree;
}

// True only if the program ends within 60 seconds with exit code 0; otherwise its error output
// goes into the test log.
bool publish(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(KVL_PUBLISH), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("%s", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Two paths with the same inode on one file system are hard links to the same file, which is how
// the test recognises reuse. 0 stands for a failed stat.
ino_t inodeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Numbers each line from 0: repeated("extra ", 2) gives "extra 0\nextra 1\n".
QByteArray repeated(const QByteArray &line, int times)
{
    QByteArray data;
    for (int i = 0; i < times; ++i)
        data += line + QByteArray::number(i) + '\n';
    return data;
}

} // namespace

class TestPublishApply : public QObject
{
    Q_OBJECT

private slots:
    void publishedVersionsUpdateAnInstallation();
    void droppedMirrorsStayInstalled();
};

// Publishes two versions, installs the first into an empty directory and updates that same
// directory to the second, comparing the whole installation with the source tree after each step.
void TestPublishApply::publishedVersionsUpdateAnInstallation()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString tree = work.filePath(QStringLiteral("tree"));
    const QString out = work.filePath(QStringLiteral("out"));
    const QString install = work.filePath(QStringLiteral("install"));

    const Tree first = {
        {QStringLiteral("kvlclient_linux_amd64"), "#!/bin/sh\necho 1\n"},
        {QStringLiteral("data/world.dat"), repeated("tile one ", 5000)},
        {QStringLiteral("data/odd name, 1%.txt"), "odd"},
        {QStringLiteral("data/old/notes.txt"), "only in the first"},
        {QStringLiteral("lib/same.so"), "unchanged"},
        {QStringLiteral("data/same.dat"), repeated("same ", 3000)},
    };
    // Against the first tree, three files have new content, data/old/notes.txt is gone,
    // data/new/extra.dat is added, and lib/same.so and data/same.dat stay as they were.
    const Tree second = {
        {QStringLiteral("kvlclient_linux_amd64"), "#!/bin/sh\necho 2\n"},
        {QStringLiteral("data/world.dat"), repeated("tile two ", 7000)},
        {QStringLiteral("data/odd name, 1%.txt"), "odder"},
        {QStringLiteral("data/new/extra.dat"), repeated("extra ", 100)},
        {QStringLiteral("lib/same.so"), "unchanged"},
        {QStringLiteral("data/same.dat"), repeated("same ", 3000)},
    };
    // Files ending in .dat are published compressed, so data/same.dat is looked up below as
    // data/same.dat.gz, while the installation must hold it unpacked.
    const QStringList pack = {QStringLiteral("--pack-suffix"), QStringLiteral(".dat")};
    writeTree(tree, first);
    QVERIFY(publish(QStringList({tree, out, QStringLiteral("1"), clientType}) + pack));
    writeTree(tree, second);
    // The first version's list must exist by now: it tells the publisher which files can be reused
    // and which ones an installation has to delete.
    QVERIFY(publish(
        QStringList({tree, out, QStringLiteral("2"), clientType, QStringLiteral("--previous"),
                     out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini")}) +
        pack));
    // The unchanged files are the bytes published for the first version.
    for (const QString &name : {QStringLiteral("lib/same.so"), QStringLiteral("data/same.dat.gz")})
        QCOMPARE(inodeOf(out + QStringLiteral("/2/files/") + name),
                 inodeOf(out + QStringLiteral("/1/files/") + name));

    // A published version directory has the layout of a finished download.
    QStringList log;
    // Each call uses a new DirectoryUpdate, so nothing but the installed files carries over from
    // version 1 to version 2. The messages of both calls collect in the one log.
    const auto apply = [&](const QString &version) {
        DirectoryUpdate update;
        connect(&update, &DirectoryUpdate::message, &update,
                [&log](const QString &line) { log << line; });
        const QString source = out + QLatin1Char('/') + version;
        return update.updateContent(nullptr, source,
                                    source + QLatin1Char('/') + clientType + QStringLiteral(".ini"),
                                    install);
    };
    QVERIFY(QDir().mkpath(install));
    QVERIFY(apply(QStringLiteral("1")));
    QCOMPARE(readTree(install), first);

    // This step has to remove data/old/notes.txt as well as replace and add files, since the
    // comparison allows no extra file.
    QVERIFY(apply(QStringLiteral("2")));
    QCOMPARE(readTree(install), second);
    // A result of true is not taken as enough: no message of either run may report a problem.
    for (const QString &line : std::as_const(log)) {
        QVERIFY2(!line.contains(QStringLiteral("Can't")) &&
                     !line.contains(QStringLiteral("Wrong")) &&
                     !line.contains(QStringLiteral("FAILED")),
                 qPrintable(line));
    }
    // The list is searched for a whole entry, not for part of one, so the message has to match
    // exactly.
    QVERIFY(log.contains(QStringLiteral("Remove extra files...")));
}

void TestPublishApply::droppedMirrorsStayInstalled()
{
    // A signed version brought a new mirrors.ini, the next one no longer
    // holds it: the installation keeps it, or no later run could start.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString tree = work.filePath(QStringLiteral("tree"));
    const QString out = work.filePath(QStringLiteral("out"));
    const QString install = work.filePath(QStringLiteral("install"));

    // The installation before any update. Its update.ini and update.log have to come through both
    // updates unchanged.
    const Tree own = {{QStringLiteral("update.ini"), "[update]\nstreams=2\n"},
                      {QStringLiteral("update.log"), "this run's log"},
                      {QStringLiteral("mirrors.ini"), "[mirrors]\nsize=0\n"}};
    // This version carries two of the installation's own files, which must fare differently:
    // mirrors.ini is taken over, update.log is not.
    const Tree first = {{QStringLiteral("kvlclient_linux_amd64"), "one"},
                        {QStringLiteral("mirrors.ini"), "[mirrors]\nsize=1\n"},
                        {QStringLiteral("update.log"), "a log in the tree"}};
    const Tree second = {{QStringLiteral("kvlclient_linux_amd64"), "two"}};
    writeTree(tree, first);
    QVERIFY(publish({tree, out, QStringLiteral("1"), clientType}));
    writeTree(tree, second);
    QVERIFY(publish({tree, out, QStringLiteral("2"), clientType, QStringLiteral("--previous"),
                     out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini")}));
    writeTree(install, own);

    for (const QString &version : {QStringLiteral("1"), QStringLiteral("2")}) {
        DirectoryUpdate update;
        // Marks the list as verified, which is the condition under which the installation takes
        // mirrors.ini from it.
        update.setListVerified(true);
        const QString source = out + QLatin1Char('/') + version;
        QVERIFY(update.updateContent(
            nullptr, source, source + QLatin1Char('/') + clientType + QStringLiteral(".ini"),
            install));
        QCOMPARE(update.failedCount(), 0);
    }
    // The log is still this run's own although version 1 brought another. mirrors.ini is the one
    // of version 1 although version 2 lacks it, and the client is that of version 2.
    Tree expected = own;
    expected[QStringLiteral("mirrors.ini")] = first.value(QStringLiteral("mirrors.ini"));
    expected[QStringLiteral("kvlclient_linux_amd64")] = "two";
    QCOMPARE(readTree(install), expected);
}

QTEST_MAIN(TestPublishApply)
#include "tst_publishapply.moc"

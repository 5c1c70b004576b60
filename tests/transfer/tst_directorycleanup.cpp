/*
 * Checks cleanupDirectory() by building a tree, cleaning it and listing what is left. Plain
 * entries must go and the top directory must stay; symbolic links that lead somewhere stay too,
 * along with the directories that hold them. makeFile() builds the trees and treeOf() returns the
 * remains as sorted relative paths, so one comparison covers a whole tree.
 */
#include "transfer/directorycleanup.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestDirectoryCleanup : public QObject
{
    Q_OBJECT

private slots:
    void emptiesTreeButKeepsTop();
    void keepsSymbolicLinksAndWhatTheyReach();
    void missingPathDoesNothing();

private:
    static void makeFile(const QString &path, const QByteArray &content = "x");
    static QStringList treeOf(const QString &root);
};

// Makes missing parent directories as well. It stops the run with qFatal, because a QVERIFY here
// would return only from this helper and let the test go on.
void TestDirectoryCleanup::makeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Everything below root, symbolic links included and not followed.
QStringList TestDirectoryCleanup::treeOf(const QString &root)
{
    QStringList entries;
    // Hidden brings in the dot names and System the fifos and dangling links; without them such
    // leftovers would go unnoticed.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order, and the lists are compared entry by entry.
    entries.sort();
    return entries;
}

void TestDirectoryCleanup::emptiesTreeButKeepsTop()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString top = tmp.filePath(QStringLiteral("top"));
    makeFile(top + QStringLiteral("/a.txt"));
    makeFile(top + QStringLiteral("/.hidden"));
    makeFile(top + QStringLiteral("/sub/b.bin"));
    makeFile(top + QStringLiteral("/sub/deep/deeper/.c"));
    makeFile(top + QStringLiteral("/.cache/d"));
    QVERIFY(QDir().mkpath(top + QStringLiteral("/empty/dir")));
    // Opening a fifo for reading waits for a writer, so the clean-up has to remove it without
    // reading it.
    QCOMPARE(mkfifo(QFile::encodeName(top + QStringLiteral("/sub/fifo")).constData(), 0600), 0);

    cleanupDirectory(top);

    QVERIFY(QFileInfo(top).isDir());
    QCOMPARE(treeOf(top), QStringList());
}

void TestDirectoryCleanup::keepsSymbolicLinksAndWhatTheyReach()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString top = tmp.filePath(QStringLiteral("top"));
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    makeFile(outside + QStringLiteral("/precious.txt"), "keep me");
    makeFile(outside + QStringLiteral("/nested/more.txt"), "keep me too");

    makeFile(top + QStringLiteral("/plain.txt"));
    makeFile(top + QStringLiteral("/held/inner/sibling.txt"));
    makeFile(top + QStringLiteral("/held/other/gone.txt"));
    // This link keeps "held" and "held/inner" in place, while sibling.txt beside it and all of
    // "held/other" go.
    QVERIFY(QFile::link(outside, top + QStringLiteral("/held/inner/dirlink")));
    QVERIFY(
        QFile::link(outside + QStringLiteral("/precious.txt"), top + QStringLiteral("/filelink")));
    QVERIFY(
        QFile::link(tmp.filePath(QStringLiteral("nowhere")), top + QStringLiteral("/dangling")));

    cleanupDirectory(top);

    // A dangling link counts as a special file and goes: unlinking it
    // cannot reach anything, there being nothing at its end.
    QCOMPARE(treeOf(top),
             QStringList({QStringLiteral("filelink"), QStringLiteral("held"),
                          QStringLiteral("held/inner"), QStringLiteral("held/inner/dirlink")}));
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("nowhere"))));
    QVERIFY(QFileInfo(top + QStringLiteral("/held/inner/dirlink")).isSymLink());
    // Nothing behind the links may be lost, neither through the directory link nor through the
    // file link.
    QCOMPARE(treeOf(outside),
             QStringList({QStringLiteral("nested"), QStringLiteral("nested/more.txt"),
                          QStringLiteral("precious.txt")}));
}

void TestDirectoryCleanup::missingPathDoesNothing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Lies next to the missing path, and would be gone if the clean-up fell back to the parent
    // directory.
    makeFile(tmp.filePath(QStringLiteral("bystander")));
    const QString missing = tmp.filePath(QStringLiteral("absent"));

    cleanupDirectory(missing);

    QVERIFY(!QFileInfo::exists(missing));
    QCOMPARE(treeOf(tmp.path()), QStringList({QStringLiteral("bystander")}));
}

QTEST_GUILESS_MAIN(TestDirectoryCleanup)
#include "tst_directorycleanup.moc"

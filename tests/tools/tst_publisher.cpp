/*
 * Runs the publishing program on small trees and checks its exit codes, its messages and all that
 * it leaves on disk. init() gives each test a new tree and output directory; publish() starts the
 * program and returns its output, and the helpers after it read back names, bytes, inodes and the
 * delete group. Tests of --previous first publish an earlier version into the same output
 * directory, since its list and files are what the next run builds on. Where a run has to fail,
 * the test also checks that the output directory stays empty.
 */
#include "core/productfilelist.h"
#include "tests/tools/publishtestsupport.h"
#include "transfer/filemd5.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace publishtest;

// Without killAt this runs the ordinary program; with it, a build that ends itself at the named
// point. A run that exceeds 60 seconds returns the Run as constructed.
Run publish(const QStringList &arguments, const QString &killAt = QString())
{
    QProcess process;
    if (!killAt.isEmpty()) {
        // Setting an environment replaces the inherited one as a whole, so the variable is added
        // to a copy of the system's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KVL_PUBLISH_TEST_KILL_AT"), killAt);
        process.setProcessEnvironment(environment);
    }
    // Only the tests' build of kvl-publish obeys the variable.
    process.start(killAt.isEmpty() ? QStringLiteral(KVL_PUBLISH)
                                   : QStringLiteral(KVL_PUBLISH_KILLPOINTS),
                  arguments);
    Run run;
    if (!process.waitForFinished(60000))
        return run;
    if (process.exitStatus() != QProcess::NormalExit) {
        // Lies outside the codes 0, 1 and 2 that the tests expect of a run that ends by itself.
        // The output of a killed run is not collected.
        run.exitCode = -2; // killed
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Every file and directory below root, hidden ones too.
QStringList listing(const QString &root)
{
    // Lists one level only, sorted by name. QDir::System adds entries such as dangling links and
    // fifos, and a directory that does not exist gives an empty list.
    return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                QDir::System);
}

QStringList deleteGroupOf(const QString &iniPath)
{
    QSettings ini(iniPath, QSettings::IniFormat);
    // The placeholder keeps a missing group apart from one that is there but empty.
    if (!ini.childGroups().contains(QStringLiteral("delete")))
        return {QStringLiteral("<no delete group>")};
    ini.beginGroup(QStringLiteral("delete"));
    // Keys with slashes come back whole, as sub/deep/c.txt. Sorting makes the result independent
    // of the order in the file.
    QStringList keys = ini.allKeys();
    keys.sort();
    return keys;
}

// Every file below root with its bytes, and the inode of each.
Tree contents(const QString &root, QMap<QString, ino_t> *inodes = nullptr)
{
    Tree tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        tree.insert(relative, readAll(path));
        struct stat info = {};
        // Inodes are collected only on request. A file that has the same one in two version
        // directories is one file linked twice, not a copy.
        if (inodes && ::stat(QFile::encodeName(path).constData(), &info) == 0)
            inodes->insert(relative, info.st_ino);
    }
    return tree;
}

// The size is also the seed, so equal sizes give equal bytes. Up to three bytes at the end stay
// zero: 300050 bytes hold 75012 words and two zero bytes.
QByteArray randomBytes(int size)
{
    QByteArray data(size, '\0');
    QRandomGenerator(size).fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    return data;
}

// Compressible bytes from a range of 23 values: with seed 'a' they lie between 'a' and 'w' and
// begin "ahov". Another seed shifts every byte, so two fillings of one size differ throughout.
QByteArray filled(int size, char seed)
{
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i)
        data.append(static_cast<char>(seed + (i * 7 + i / 13) % 23));
    return data;
}

} // namespace

// Each test function works on its own directories, which init() sets up, so the tests do not
// depend on the order they run in.
class TestPublisher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readBackGivesTheTree_data();
    void readBackGivesTheTree();
    void deleteGroupListsRemovedFiles();
    void deleteGroupLeavesOutTheUpdatersFiles();
    void unsafeTreesAreRefused_data();
    void unsafeTreesAreRefused();
    void argumentsAreChecked_data();
    void argumentsAreChecked();
    void replaceSwapsTheVersion();
    void parallelPublishEqualsOneJob();
    void unchangedFilesAreReused();
    void untouchedFilesAreTakenAsRecorded();
    void fileChangingWhileReadIsRefused();
    void killedReplaceLeavesAWholeVersion_data();
    void killedReplaceLeavesAWholeVersion();

private:
    // Held by pointer so that init() can replace it, which also deletes the directory of the test
    // before.
    std::unique_ptr<QTemporaryDir> work;
    QString tree;
    QString out;
};

// Qt Test calls this before each test function and again for each of its data rows. The tree
// exists from then on, while the output directory is left for the program to create.
void TestPublisher::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    tree = work->filePath(QStringLiteral("tree"));
    out = work->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(tree));
}

// The packed column lists the expected files in sorted order, because the test sorts what it finds
// before comparing. "*" stands for every file.
void TestPublisher::readBackGivesTheTree_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("packed");

    QTest::newRow("plain") << QStringList() << QStringLiteral("files") << QStringList();
    QTest::newRow("by suffix")
        << QStringList({QStringLiteral("--pack-suffix"), QStringLiteral(".dat")})
        << QStringLiteral("files")
        << QStringList({QStringLiteral("maps/world.dat"), QStringLiteral("with space.dat")});
    // Only big.so with 50000 bytes and world.dat with 60000 reach the limit; the other files hold
    // a few bytes each.
    QTest::newRow("by size, own group")
        << QStringList({QStringLiteral("--pack-min-size"), QStringLiteral("40000"),
                        QStringLiteral("--group"), QStringLiteral("data-1")})
        << QStringLiteral("data-1")
        << QStringList({QStringLiteral("bin/big.so"), QStringLiteral("maps/world.dat")});
    // A limit of 0 takes in even empty.txt, so packing nothing at all is covered too.
    QTest::newRow("everything") << QStringList(
                                       {QStringLiteral("--pack-min-size"), QStringLiteral("0")})
                                << QStringLiteral("files") << QStringList({QStringLiteral("*")});
}

// Publishes a tree and reads the result back with ProductFileList. Each entry is checked against
// the published file and, once unpacked where needed, against the original bytes.
void TestPublisher::readBackGivesTheTree()
{
    QFETCH(QStringList, options);
    QFETCH(QString, group);
    QFETCH(QStringList, packed);

    // Names that the INI writer has to escape, quote or treat specially.
    Tree files = {
        {QStringLiteral("kvlclient_linux_amd64"), QByteArray("#!/bin/sh\necho client\n")},
        {QStringLiteral("bin/big.so"), filled(50000, 'a')},
        {QStringLiteral("maps/world.dat"), filled(60000, 'A')},
        {QStringLiteral("with space.dat"), QByteArray("spaced")},
        {QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral(".hidden"), QByteArray("h")},
        {QStringLiteral("delete"), QByteArray("not the delete group")},
        {QStringLiteral("General/readme"), QByteArray("not the root group")},
        {QStringLiteral("odd/per%cent,comma;semi=eq#hash[br]"), QByteArray("odd")},
        {QStringLiteral("odd/@at \"quote\" 'single'"), QByteArray("quoted")},
        {QStringLiteral("odd/\u00dcnic\u00f6de/\u65e5\u672c.txt"), QByteArray("unicode")},
        {QStringLiteral("odd/a::b"), QByteArray("field separator in a plain key")},
        {QStringLiteral("odd/+~$!&()"), QByteArray("punctuation")},
    };
    if (packed == QStringList({QStringLiteral("*")}))
        files.remove(QStringLiteral("odd/a::b")); // refused as a packed name
    writeTree(tree, files);

    const Run run = publish(QStringList({tree, out, QStringLiteral("7"), clientType}) + options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("files:     %1").arg(files.size())),
             qPrintable(run.out));

    const QString base = out + QStringLiteral("/7/");
    ProductFileList list;
    QVERIFY(list.initializeByProductIni(base + clientType + QStringLiteral(".ini")));
    QCOMPARE(list.getSize(), files.size());

    QStringList seen;
    QStringList seenPacked;
    unsigned long long total = 0;
    for (int i = 0; i < list.getSize(); ++i) {
        ProductFileEntry entry;
        QVERIFY(list.get(i, &entry));
        QCOMPARE(entry.directory, group);
        const QString published = base + entry.directory + QLatin1Char('/') + entry.fileName;
        const QByteArray publishedBytes = readAll(published);
        // Size and checksum describe the file as it is downloaded, so for a packed entry they are
        // those of the .gz file. The unpacked fields checked further down describe the installed
        // one.
        QCOMPARE(entry.fileSize, static_cast<unsigned long long>(publishedBytes.size()));
        QCOMPARE(entry.checksum, md5(publishedBytes));
        total += entry.fileSize;

        const QString installed = entry.isPacked() ? entry.unpackedFileName : entry.fileName;
        QVERIFY2(files.contains(installed), qPrintable(installed));
        const QByteArray original = files.value(installed);
        seen << installed;
        if (entry.isPacked()) {
            seenPacked << installed;
            QCOMPARE(entry.fileName, installed + QStringLiteral(".gz"));
            QCOMPARE(entry.unpackedSize, static_cast<unsigned long long>(original.size()));
            QCOMPARE(entry.unpackedChecksum, md5(original));
            const QString unpacked = work->filePath(QStringLiteral("unpacked"));
            // Unpacks the published file itself, so the comparison does not rest on the list's
            // checksums alone.
            QVERIFY(unzipFile(unpacked, published));
            QCOMPARE(readAll(unpacked), original);
        } else {
            QCOMPARE(publishedBytes, original);
        }
    }
    // The total counts the published sizes, which is what has to be downloaded, not the unpacked
    // ones.
    QCOMPARE(list.totalSize, total);
    seen.sort();
    // A map's keys are sorted and unique, so a missing entry and one that is listed twice both
    // fail here.
    QCOMPARE(seen, files.keys());
    seenPacked.sort();
    QCOMPARE(seenPacked, packed == QStringList({QStringLiteral("*")}) ? files.keys() : packed);

    // Nothing but the version and its announcement; the version's directory
    // holds the list and the group.
    QCOMPARE(listing(out),
             QStringList({QStringLiteral("7"), clientType + QStringLiteral(".latest")}));
    QCOMPARE(listing(base), QStringList({clientType + QStringLiteral(".ini"), group}));
    QCOMPARE(deleteGroupOf(base + clientType + QStringLiteral(".ini")),
             QStringList({QStringLiteral("<no delete group>")}));
}

// Publishes four versions in a row to follow the delete group through a changed tree, an unchanged
// one, and one compared with two earlier lists.
void TestPublisher::deleteGroupListsRemovedFiles()
{
    writeTree(tree, {{QStringLiteral("a.txt"), "a1"},
                     {QStringLiteral("gone.txt"), "g"},
                     {QStringLiteral("sub/b.txt"), "b"},
                     {QStringLiteral("sub/deep/c.txt"), "c"},
                     {QStringLiteral("sub/keep.txt"), "k"},
                     {QStringLiteral("packed.dat"), "p"},
                     {QStringLiteral("was plain.txt"), "w"}});
    const QStringList pack = {QStringLiteral("--pack-suffix"), QStringLiteral(".dat")};
    Run run = publish(QStringList({tree, out, QStringLiteral("1"), clientType}) + pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QString first = out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini");

    // The next version drops some files, and packs one that was plain: its
    // installed name stays, so it must not be deleted.
    QVERIFY(QDir(tree).removeRecursively());
    writeTree(tree, {{QStringLiteral("a.txt"), "a2"},
                     {QStringLiteral("sub/keep.txt"), "k"},
                     {QStringLiteral("was plain.txt"), "w"},
                     {QStringLiteral("new/n.txt"), "n"}});
    // Here only names ending in plain.txt are packed, so "was plain.txt" changes its published
    // name but not its installed one.
    run = publish(
        QStringList({tree, out, QStringLiteral("2"), clientType, QStringLiteral("--previous"),
                     first, QStringLiteral("--pack-suffix"), QStringLiteral("plain.txt")}));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("to delete: 4 files")), qPrintable(run.out));

    const QString second = out + QStringLiteral("/2/") + clientType + QStringLiteral(".ini");
    // The packed file is listed by its installed name, packed.dat, since that is what an
    // installation has on disk.
    QCOMPARE(deleteGroupOf(second),
             QStringList({QStringLiteral("gone.txt"), QStringLiteral("packed.dat"),
                          QStringLiteral("sub/b.txt"), QStringLiteral("sub/deep/c.txt")}));
    // Publishing version 2 must leave the list of version 1 as it was.
    QCOMPARE(deleteGroupOf(first), QStringList({QStringLiteral("<no delete group>")}));

    // The delete group is no directory of files for the updater's reader.
    ProductFileList list;
    QVERIFY(list.initializeByProductIni(second));
    // The four files of the present tree; the four names in the delete group would make it eight
    // if they were read as files.
    QCOMPARE(list.getSize(), 4);

    // The same tree against its own list deletes nothing; against both
    // earlier lists it deletes what either of them installs and it has not,
    // for installations that skip a version.
    run =
        publish({tree, out, QStringLiteral("3"), clientType, QStringLiteral("--previous"), second});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("to delete: 0 files")), qPrintable(run.out));
    // This file is in the second list but not in the first, while the other four are only in the
    // first, so the result below needs both lists.
    QVERIFY(QFile::remove(tree + QStringLiteral("/new/n.txt")));
    run = publish({tree, out, QStringLiteral("4"), clientType, QStringLiteral("--previous"), first,
                   QStringLiteral("--previous"), second});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(deleteGroupOf(out + QStringLiteral("/4/") + clientType + QStringLiteral(".ini")),
             QStringList({QStringLiteral("gone.txt"), QStringLiteral("new/n.txt"),
                          QStringLiteral("packed.dat"), QStringLiteral("sub/b.txt"),
                          QStringLiteral("sub/deep/c.txt")}));
}

// Checks both sides: publishing the updater's files gives a warning but succeeds, and dropping
// them later does not put them on the delete list.
void TestPublisher::deleteGroupLeavesOutTheUpdatersFiles()
{
    // A tree copied from an installation holds the updater's files; once
    // they are gone from the next tree, they are no files to delete.
    const Tree own = {{QStringLiteral("mirrors.ini"), "[mirrors]\nsize=1\n"},
                      {QStringLiteral("update.log"), "a log"},
                      {QStringLiteral("update"), "the updater"}};
    writeTree(tree, own);
    // Adds to the files just written, so version 1 is published from all five.
    writeTree(tree, {{QStringLiteral("a.txt"), "a"}, {QStringLiteral("gone.txt"), "g"}});
    Run run = publish({tree, out, QStringLiteral("1"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    for (const QString &warning :
         {QStringLiteral("warning: mirrors.ini is the updater's own file; installations take it "
                         "only from a signed product list\n"),
          QStringLiteral("warning: update.log is the updater's own file; no installation takes "
                         "it from a product list\n"),
          QStringLiteral("warning: update is the updater itself")})
        QVERIFY2(run.err.contains(QStringLiteral("kvl-publish: ") + warning), qPrintable(run.err));

    QVERIFY(QDir(tree).removeRecursively());
    writeTree(tree, {{QStringLiteral("a.txt"), "a"}});
    run = publish({tree, out, QStringLiteral("2"), clientType, QStringLiteral("--previous"),
                   out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Four files are gone from the tree, but only the one that is not the updater's own may be
    // deleted.
    QCOMPARE(deleteGroupOf(out + QStringLiteral("/2/") + clientType + QStringLiteral(".ini")),
             QStringList({QStringLiteral("gone.txt")}));
    QVERIFY2(run.out.contains(QStringLiteral("to delete: 1 files")), qPrintable(run.out));
    // Each file that is left out has to be reported by name, so the shorter delete list does not
    // go unnoticed.
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        QVERIFY2(run.err.contains(QStringLiteral("kvl-publish: leaving %1 out of the files to "
                                                 "delete: the updater keeps its own file in "
                                                 "every installation\n")
                                      .arg(it.key())),
                 qPrintable(run.err));
}

// The kind selects what the test puts into the tree. The second column is a part of the expected
// message, which names the entry by its path below the tree.
void TestPublisher::unsafeTreesAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reported");

    QTest::newRow("link to a file outside") << "link-file"
                                            << "etc-link: symbolic link";
    QTest::newRow("link to a directory") << "link-dir"
                                         << "sub/up: symbolic link";
    QTest::newRow("dangling link") << "link-dangling"
                                   << "dangling: symbolic link";
    QTest::newRow("fifo") << "fifo"
                          << "pipe: not a regular file";
    QTest::newRow("backslash") << "backslash"
                               << "back\\slash: the name holds a backslash";
    QTest::newRow("newline") << "newline"
                             << "control character";
    QTest::newRow("invalid UTF-8") << "latin1"
                                   << "not valid UTF-8";
    // Only a packed file is refused for this: readBackGivesTheTree() publishes odd/a::b as a plain
    // one.
    QTest::newRow("packed name with ::") << "packed-separator"
                                         << "x::y.dat: a packed file";
    // m.dat would be published as m.dat.gz, a name that another file of the tree already has.
    QTest::newRow("packed name taken") << "packed-collision"
                                       << "published as m.dat.gz, which";
    // Here the name the packed file needs, d.dat.gz, is that of a directory.
    QTest::newRow("packed name needed as directory") << "packed-directory"
                                                     << "d.dat: published as the file d.dat.gz";
    QTest::newRow("no files") << "empty"
                              << "it holds no files";
    // The updater writes a file as ".kvl_new_" + its name first.
    QTest::newRow("name too long to install")
        << "long-name"
        << QString(QString(247, QLatin1Char('n')) +
                   QStringLiteral(": the file name is 247 bytes long; the updater can install "
                                  "names of at most 246 bytes"));
}

// Puts one bad entry beside two good files and expects the whole run to be refused, with the
// message as the only output.
void TestPublisher::unsafeTreesAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reported);

    writeTree(tree, {{QStringLiteral("fine.txt"), "fine"}, {QStringLiteral("sub/ok.txt"), "ok"}});
    const QByteArray root = QFile::encodeName(tree);
    if (kind == QLatin1String("link-file")) {
        QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), tree + QStringLiteral("/etc-link")));
    } else if (kind == QLatin1String("link-dir")) {
        // Points from sub back to the tree itself, so following it would lead round in a circle.
        QVERIFY(QFile::link(QStringLiteral(".."), tree + QStringLiteral("/sub/up")));
    } else if (kind == QLatin1String("link-dangling")) {
        QVERIFY(QFile::link(QStringLiteral("nowhere"), tree + QStringLiteral("/dangling")));
    } else if (kind == QLatin1String("fifo")) {
        // Opening a fifo for reading waits until a writer appears, so it has to be recognised by
        // its type before it is opened.
        QCOMPARE(::mkfifo((root + "/pipe").constData(), 0644), 0);
    } else if (kind == QLatin1String("backslash")) {
        writeTree(tree, {{QStringLiteral("back\\slash"), "b"}});
    } else if (kind == QLatin1String("newline")) {
        writeTree(tree, {{QStringLiteral("new\nline"), "n"}});
    } else if (kind == QLatin1String("latin1")) {
        // The byte E9 followed by a dot is not valid UTF-8, so the name is passed to the system
        // call as raw bytes instead of going through a QString.
        const int fd = ::open((root + "/caf\xe9.txt").constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    } else if (kind == QLatin1String("packed-separator")) {
        writeTree(tree, {{QStringLiteral("x::y.dat"), "x"}});
    } else if (kind == QLatin1String("packed-collision")) {
        writeTree(tree, {{QStringLiteral("m.dat"), "m"}, {QStringLiteral("m.dat.gz"), "g"}});
    } else if (kind == QLatin1String("packed-directory")) {
        writeTree(tree, {{QStringLiteral("d.dat"), "d"}, {QStringLiteral("d.dat.gz/inner"), "i"}});
    } else if (kind == QLatin1String("long-name")) {
        // The prefix of 9 bytes and this name come to 256 bytes, one more than the usual Linux
        // limit of 255. A name of 246 bytes just fits, and parallelPublishEqualsOneJob() publishes
        // one.
        writeTree(tree, {{QString(247, QLatin1Char('n')), "n"}});
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(QDir(tree).removeRecursively());
        // Directories alone do not count as content, so this tree is as good as empty.
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/only/directories")));
    }

    const Run run = publish({tree, out, QStringLiteral("5"), clientType,
                             QStringLiteral("--pack-suffix"), QStringLiteral(".dat")});
    // Done before the checks, because a failing check returns at once and would leave the file in
    // the way of the directory's removal.
    if (kind == QLatin1String("latin1")) // the toolkit cannot remove it
        ::unlink((root + "/caf\xe9.txt").constData());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(reported), qPrintable(run.err));
    // The report on standard output belongs to a successful run; a refusal speaks only on the
    // error output.
    QVERIFY(run.out.isEmpty());
    // Nothing half-written is left for a mirror to serve.
    QCOMPARE(listing(out), QStringList());
}

// Exit code 1 is expected where a value is understood but refused, and 2 where the command line
// itself is wrong: an option's number out of range, an unknown option or a missing argument.
void TestPublisher::argumentsAreChecked_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reported");

    // Stand for paths that are not known yet: this function runs before init() has made the
    // directories for a row.
    const QString t = QStringLiteral("@tree");
    const QString o = QStringLiteral("@out");
    QTest::newRow("leading zero") << QStringList({t, o, "01", clientType}) << 1 << "version \"01\"";
    QTest::newRow("not a number") << QStringList({t, o, "v2", clientType}) << 1 << "version";
    // 2^32, one more than the largest unsigned 32-bit number.
    QTest::newRow("too large") << QStringList({t, o, "4294967296", clientType}) << 1 << "version";
    QTest::newRow("type with a slash") << QStringList({t, o, "2", "../x"}) << 1 << "client type";
    // The list uses a group of this name for the files to remove, so published files can't go
    // under it.
    QTest::newRow("group delete") << QStringList({t, o, "2", clientType, "--group", "delete"}) << 1
                                  << "reserved";
    QTest::newRow("group with a slash")
        << QStringList({t, o, "2", clientType, "--group", "a/b"}) << 1 << "group \"a/b\"";
    // Client type t gives the list the name t.ini, and the group would need a directory of the
    // same name beside it.
    QTest::newRow("group is the list's name")
        << QStringList({t, o, "2", "t", "--group", "t.ini"}) << 1 << "collide";
    QTest::newRow("no tree") << QStringList({"/nonexistent", o, "2", clientType}) << 1
                             << "not a directory";
    // Output below the tree would itself become part of the files to publish.
    QTest::newRow("out inside the tree")
        << QStringList({t, "@tree/mirror", "2", clientType}) << 1 << "lies inside the tree";
    QTest::newRow("previous missing")
        << QStringList({t, o, "2", clientType, "--previous", "/nonexistent.ini"}) << 1
        << "previous product list";
    QTest::newRow("negative size")
        << QStringList({t, o, "2", clientType, "--pack-min-size", "-1"}) << 2 << "pack-min-size";
    QTest::newRow("no jobs") << QStringList({t, o, "2", clientType, "--jobs", "0"}) << 2
                             << "--jobs needs a number";
    QTest::newRow("three arguments") << QStringList({t, o, "2"}) << 2 << "expected";
    QTest::newRow("unknown option")
        << QStringList({t, o, "2", clientType, "--packs"}) << 2 << "packs";
}

void TestPublisher::argumentsAreChecked()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, reported);

    writeTree(tree, {{QStringLiteral("fine.txt"), "fine"}});
    // Replaces the mark inside longer arguments too, so "@tree/mirror" becomes a path below the
    // tree.
    arguments.replaceInStrings(QStringLiteral("@tree"), tree);
    arguments.replaceInStrings(QStringLiteral("@out"), out);
    const Run run = publish(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(reported), qPrintable(run.err));
    // A refused run must not touch its input either; for the row with the output inside the tree
    // this shows that no mirror directory was made.
    QCOMPARE(listing(tree), QStringList({QStringLiteral("fine.txt")}));
    QCOMPARE(listing(out), QStringList());
}

// Publishes version 4 twice from different trees. Without --replace the second run has to fail and
// leave the first result in place.
void TestPublisher::replaceSwapsTheVersion()
{
    writeTree(tree, {{QStringLiteral("a.txt"), "first"}});
    Run run = publish({tree, out, QStringLiteral("4"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    QVERIFY(QFile::remove(tree + QStringLiteral("/a.txt")));
    writeTree(tree, {{QStringLiteral("b.txt"), "second"}});
    run = publish({tree, out, QStringLiteral("4"), clientType});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("--replace")), qPrintable(run.err));
    QCOMPARE(readAll(out + QStringLiteral("/4/files/a.txt")), QByteArray("first"));

    run = publish({tree, out, QStringLiteral("4"), clientType, QStringLiteral("--replace")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Hidden entries are listed too, so neither the old version nor a working directory may be
    // left beside the new one.
    QCOMPARE(listing(out),
             QStringList({QStringLiteral("4"), clientType + QStringLiteral(".latest")}));
    // a.txt is gone, which shows that the directory was exchanged and not merged with the old one.
    QCOMPARE(listing(out + QStringLiteral("/4/files")), QStringList({QStringLiteral("b.txt")}));
    ProductFileList list;
    QVERIFY(list.initializeByProductIni(out + QStringLiteral("/4/") + clientType +
                                        QStringLiteral(".ini")));
    QCOMPARE(list.getSize(), 1);
}

// Publishes one tree with one job and with eight and compares every byte, so the order in which
// parallel jobs finish must not show in the output.
void TestPublisher::parallelPublishEqualsOneJob()
{
    Tree files;
    // Spreads 300 files over seven directories, 100 of them .dat files to pack. Every fiftieth
    // holds some 300000 random bytes and the others at most 29003, so the jobs take very different
    // times.
    for (int i = 0; i < 300; ++i)
        files.insert(QStringLiteral("d%1/f%2.%3").arg(i % 7).arg(i).arg(i % 3 ? "bin" : "dat"),
                     i % 50 ? filled(i * 97, char('a' + i % 20)) : randomBytes(300000 + i));
    files.insert(QStringLiteral("empty.dat"), QByteArray());
    files.insert(QString(246, QLatin1Char('l')), "the longest name that installs");
    writeTree(tree, files);
    const QStringList common = {QStringLiteral("--pack-suffix"), QStringLiteral(".dat"),
                                QStringLiteral("--quiet")};
    // The second output directory. Paths are compared relative to each root, so the different
    // locations do not matter.
    const QString one = work->filePath(QStringLiteral("one"));
    Run run = publish(QStringList({tree, one, QStringLiteral("3"), clientType,
                                   QStringLiteral("--jobs"), QStringLiteral("1")}) +
                      common);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    run = publish(QStringList({tree, out, QStringLiteral("3"), clientType, QStringLiteral("--jobs"),
                               QStringLiteral("8")}) +
                  common);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const Tree serial = contents(one);
    // Every file, the list and the announcement.
    QCOMPARE(serial.size(), files.size() + 2);
    QVERIFY(contents(out) == serial);
}

// Checks that a file is taken from the previous version only if both its bytes and the way it is
// published stayed the same, and that the list does not depend on reuse.
void TestPublisher::unchangedFilesAreReused()
{
    const QStringList pack = {QStringLiteral("--pack-suffix"), QStringLiteral(".dat")};
    writeTree(tree, {{QStringLiteral("same.txt"), "same"},
                     {QStringLiteral("sub/same.dat"), filled(40000, 'a')},
                     {QStringLiteral("changed.txt"), "one"},
                     {QStringLiteral("changed.dat"), filled(30000, 'b')},
                     {QStringLiteral("resized.txt"), "short"},
                     {QStringLiteral("now packed.txt"), "plain before"}});
    Run run = publish(QStringList({tree, out, QStringLiteral("1"), clientType}) + pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    // Same sizes and new bytes, so that only the checksum tells them apart.
    writeTree(tree, {{QStringLiteral("changed.txt"), "two"},
                     {QStringLiteral("changed.dat"), filled(30000, 'c')},
                     {QStringLiteral("resized.txt"), "longer"}});
    const QString firstIni = out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini");
    run = publish(
        QStringList({tree, out, QStringLiteral("2"), clientType, QStringLiteral("--previous"),
                     firstIni, QStringLiteral("--pack-suffix"), QStringLiteral("packed.txt")}) +
        pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The two are same.txt and sub/same.dat. "now packed.txt" has its old bytes but was published
    // plain before, so there is no .gz file to take over.
    QVERIFY2(run.out.contains(QStringLiteral("reused:    2 files (")), qPrintable(run.out));

    QMap<QString, ino_t> before;
    QMap<QString, ino_t> after;
    const Tree first = contents(out + QStringLiteral("/1/files"), &before);
    const Tree second = contents(out + QStringLiteral("/2/files"), &after);
    for (const QString &name : {QStringLiteral("same.txt"), QStringLiteral("sub/same.dat.gz")}) {
        // The same inode means that version 2 links to the file of version 1 instead of storing it
        // again.
        QCOMPARE(after.value(name), before.value(name));
        QCOMPARE(second.value(name), first.value(name));
    }
    // A changed file needs an inode of its own: writing through a shared one would alter version 1
    // as well.
    for (const QString &name : {QStringLiteral("changed.txt"), QStringLiteral("changed.dat.gz"),
                                QStringLiteral("resized.txt")})
        QVERIFY2(after.value(name) != before.value(name), qPrintable(name));
    QCOMPARE(second.value(QStringLiteral("changed.txt")), QByteArray("two"));
    QVERIFY(second.contains(QStringLiteral("now packed.txt.gz")));

    // The list of the reused files is the one a fresh publish writes.
    const QString fresh = work->filePath(QStringLiteral("fresh"));
    // No --previous here, so every file is read and packed anew.
    run = publish(QStringList({tree, fresh, QStringLiteral("2"), clientType,
                               QStringLiteral("--pack-suffix"), QStringLiteral("packed.txt")}) +
                  pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(contents(fresh + QStringLiteral("/2/files")), second);
    QSettings reused(out + QStringLiteral("/2/") + clientType + QStringLiteral(".ini"),
                     QSettings::IniFormat);
    QSettings freshIni(fresh + QStringLiteral("/2/") + clientType + QStringLiteral(".ini"),
                       QSettings::IniFormat);
    reused.beginGroup(QStringLiteral("files"));
    freshIni.beginGroup(QStringLiteral("files"));
    QCOMPARE(reused.allKeys(), freshIni.allKeys());
    for (const QString &key : freshIni.allKeys())
        QCOMPARE(reused.value(key), freshIni.value(key));
}

// Covers the record of file states that lets a later run skip reading a file. Two files are
// changed so that size and modification time give no hint, and the publisher still has to notice
// both.
void TestPublisher::untouchedFilesAreTakenAsRecorded()
{
    const QStringList pack = {QStringLiteral("--pack-suffix"), QStringLiteral(".dat")};
    writeTree(tree, {{QStringLiteral("same.txt"), "same bytes"},
                     {QStringLiteral("sub/same.dat"), filled(40000, 'a')},
                     {QStringLiteral("in place.txt"), "before"},
                     {QStringLiteral("renamed.txt"), "old one"}});
    // Older than the margin the record asks for, so that it is trusted.
    QTest::qSleep(2500);
    Run run = publish(QStringList({tree, out, QStringLiteral("1"), clientType}) + pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    // Same sizes and the old mtimes to the nanosecond: only the ctime and the
    // inode tell.
    const auto keepTimes = [](const QString &path, const struct stat &old) {
        // Puts back the access and modification times with nanoseconds. The call itself sets the
        // ctime to the present, and that one can't be put back this way.
        const timespec times[2] = {old.st_atim, old.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    };
    struct stat inPlace = {};
    struct stat renamed = {};
    const QString inPlacePath = tree + QStringLiteral("/in place.txt");
    const QString renamedPath = tree + QStringLiteral("/renamed.txt");
    // Both states are taken before the files are touched, as the old times are gone afterwards.
    QCOMPARE(::stat(QFile::encodeName(inPlacePath).constData(), &inPlace), 0);
    QCOMPARE(::stat(QFile::encodeName(renamedPath).constData(), &renamed), 0);
    {
        // Opening for reading and writing does not truncate, so the six bytes are overwritten in
        // the same inode at the same size. The block closes the file before the times are put
        // back; a later flush would change them again.
        QFile file(inPlacePath);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write("BEFORE"), 6);
    }
    keepTimes(inPlacePath, inPlace);
    // Written while the old file still exists, so the two can't have the same inode. Both contents
    // are seven bytes long.
    writeTree(tree, {{QStringLiteral("renamed.new"), "new one"}});
    keepTimes(tree + QStringLiteral("/renamed.new"), renamed);
    // QFile::rename() does not replace an existing file, so the old one has to be removed first.
    QVERIFY(QFile::remove(renamedPath));
    QVERIFY(QFile::rename(tree + QStringLiteral("/renamed.new"), renamedPath));

    const auto ini = [this](const QString &version) {
        return out + QLatin1Char('/') + version + QLatin1Char('/') + clientType +
               QStringLiteral(".ini");
    };
    run = publish(QStringList({tree, out, QStringLiteral("2"), clientType,
                               QStringLiteral("--previous"), ini(QStringLiteral("1"))}) +
                  pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Only same.txt and sub/same.dat are reused; the two altered files must be seen as changed.
    QVERIFY2(run.out.contains(QStringLiteral("reused:    2 files (")), qPrintable(run.out));
    QMap<QString, ino_t> first;
    QMap<QString, ino_t> second;
    contents(out + QStringLiteral("/1/files"), &first);
    const Tree published = contents(out + QStringLiteral("/2/files"), &second);
    QCOMPARE(published.value(QStringLiteral("in place.txt")), QByteArray("BEFORE"));
    QCOMPARE(published.value(QStringLiteral("renamed.txt")), QByteArray("new one"));
    QCOMPARE(second.value(QStringLiteral("same.txt")), first.value(QStringLiteral("same.txt")));
    QCOMPARE(second.value(QStringLiteral("sub/same.dat.gz")),
             first.value(QStringLiteral("sub/same.dat.gz")));

    // The next version from the record the last one kept: all four taken
    // again, and the list is the one a publish that reads every file writes.
    QTest::qSleep(2500);
    run = publish(QStringList({tree, out, QStringLiteral("3"), clientType,
                               QStringLiteral("--previous"), ini(QStringLiteral("2"))}) +
                  pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Nothing changed since version 2, so the two files altered before it are now reused as well.
    QVERIFY2(run.out.contains(QStringLiteral("reused:    4 files (")), qPrintable(run.out));
    const QString fresh = work->filePath(QStringLiteral("fresh"));
    run = publish(QStringList({tree, fresh, QStringLiteral("3"), clientType}) + pack);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Compares the two lists byte for byte, so neither the reuse nor the record may leave a trace
    // in them.
    QCOMPARE(readAll(ini(QStringLiteral("3"))),
             readAll(fresh + QStringLiteral("/3/") + clientType + QStringLiteral(".ini")));
}

// A second thread keeps writing into a file while it is published. The run has to notice, name the
// file and publish nothing, or the listed checksum might belong to a mixture of old and new bytes.
void TestPublisher::fileChangingWhileReadIsRefused()
{
    // Packing at the best compression takes long enough for a writer that
    // never stops to be seen at work.
    writeTree(tree, {{QStringLiteral("fine.txt"), "fine"},
                     {QStringLiteral("busy.dat"), randomBytes(24 << 20)}});
    const QByteArray busy = QFile::encodeName(tree + QStringLiteral("/busy.dat"));
    // Read by the writer and set by the test, so it has to be atomic. The thread refers to it and
    // to the path, and both outlive it because of the join below.
    std::atomic<bool> done = false;
    std::thread writer([&] {
        const int fd = ::open(busy.constData(), O_WRONLY);
        for (quint32 i = 0; fd >= 0 && !done; ++i) {
            const char byte = static_cast<char>(i);
            // Moves on by 4099 bytes each time, a little over a page, and wraps at the file's end,
            // so the writes cover the file without changing its size. Offsets start 0, 4099, 8198.
            if (::pwrite(fd, &byte, 1, (i * 4099) % (24 << 20)) != 1)
                break;
            ::usleep(1000);
        }
        if (fd >= 0)
            ::close(fd);
    });
    const Run run = publish({tree, out, QStringLiteral("1"), clientType,
                             QStringLiteral("--pack-suffix"), QStringLiteral(".dat")});
    // The thread is stopped and joined before the first check: a failing check returns, and
    // destroying a thread that was not joined ends the whole program.
    done = true;
    writer.join();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(
        run.err.contains(QString::fromUtf8(busy) + QStringLiteral(" changed while it was read")),
        qPrintable(run.err));
    QCOMPARE(listing(out), QStringList());
}

// Names the two points at which the program is made to die, right around the exchange of the
// directories, and the content that must be served after each.
void TestPublisher::killedReplaceLeavesAWholeVersion_data()
{
    QTest::addColumn<QString>("killAt");
    QTest::addColumn<QByteArray>("served");
    QTest::newRow("before the swap") << "swap" << QByteArray("first");
    QTest::newRow("after the swap") << "swapped" << QByteArray("second");
}

// Kills a replacing run and checks that what is served is one consistent version, then that the
// next run clears up after it.
void TestPublisher::killedReplaceLeavesAWholeVersion()
{
    QFETCH(QString, killAt);
    QFETCH(QByteArray, served);

    writeTree(tree, {{QStringLiteral("a.txt"), "first"}, {QStringLiteral("b/c.txt"), "c1"}});
    Run run = publish({tree, out, QStringLiteral("4"), clientType});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    writeTree(tree, {{QStringLiteral("a.txt"), "second"}, {QStringLiteral("b/c.txt"), "c2"}});
    run =
        publish({tree, out, QStringLiteral("4"), clientType, QStringLiteral("--replace")}, killAt);
    // Makes sure that the run was really cut off; one that finished would prove nothing here.
    QCOMPARE(run.exitCode, -2);

    // One whole version, whichever, and the working directory of the killed run.
    const QString version = out + QStringLiteral("/4/");
    QCOMPARE(readAll(version + QStringLiteral("files/a.txt")), served);
    ProductFileList list;
    QVERIFY(list.initializeByProductIni(version + clientType + QStringLiteral(".ini")));
    QCOMPARE(list.getSize(), 2);
    // Checks each listed file against its checksum, so a list of one version beside files of the
    // other would fail.
    for (int i = 0; i < list.getSize(); ++i) {
        ProductFileEntry entry;
        QVERIFY(list.get(i, &entry));
        QCOMPARE(md5(readAll(version + QStringLiteral("files/") + entry.fileName)), entry.checksum);
    }
    // The working directory is hidden and recognised by the start of its name. The killed run must
    // have left exactly one.
    const QStringList left = listing(out).filter(QStringLiteral(".kvl-publish-"));
    QCOMPARE(left.size(), 1);

    // The next run removes it, but not the working directory of a run that
    // still holds it.
    const QString live = out + QStringLiteral("/.kvl-publish-live");
    QVERIFY(QDir().mkpath(live + QStringLiteral("/files")));
    // A lock made with flock() belongs to the open descriptor and ends when that is closed, so
    // this one stays open until the next run is over. It plays the part of another run that is
    // still at work.
    const int held = ::open(QFile::encodeName(live).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
    run = publish({tree, out, QStringLiteral("5"), clientType});
    ::close(held);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Clearing up is reported on the error output but does not make the run fail.
    QVERIFY2(run.err.contains(QStringLiteral("removed %1/%2, left behind by an interrupted run")
                                  .arg(out, left.first())),
             qPrintable(run.err));
    // The locked directory is still there, the abandoned one is gone, and version 4 stays beside
    // the new version 5.
    QCOMPARE(listing(out), QStringList({QStringLiteral(".kvl-publish-live"), QStringLiteral("4"),
                                        QStringLiteral("5"), clientType + ".latest"}));
}

QTEST_GUILESS_MAIN(TestPublisher)
#include "tst_publisher.moc"

// The check of installed files and of copies left in the download directory.
#include "core/productfileentry.h"
#include "core/productfilelist.h"
#include "download/installedfilecheck.h"
#include "download/partrecord.h"
#include "tests/support/dirupdatetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

class TestInstalledFileCheck : public QObject
{
    Q_OBJECT

private slots:
    void copiesAreJudged();
    void installedFilesAreJudged();
    void cancelledCheckKeepsCopies();
};

namespace
{
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}
} // namespace

// Every kind of copy, checked on several threads: what is reported and what
// is left on disk, whatever the owner does to its list meanwhile.
void TestInstalledFileCheck::copiesAreJudged()
{
    DirUpdateTree tree;
    const QByteArray content = sampleContent(4096, 1);
    QByteArray damaged = content;
    damaged[100] = static_cast<char>(damaged[100] ^ 1);
    // Copies fetched in parts: holes of any length, judged by their record.
    const QStringList names{"whole",     "damaged", "partial",  "longer",  "none",
                            "installed", "inparts", "oldparts", "badparts"};
    for (const QString &name : names)
        tree.plain("data", name, content, false);
    tree.writeIni();
    const QString copies = tree.source() + "/data/";
    QVERIFY(QDir().mkpath(copies));
    writeFile(copies + "whole", content);
    writeFile(copies + "damaged", damaged);
    writeFile(copies + "partial", content.left(1000));
    writeFile(copies + "longer", content + "x");
    tree.install("installed", content);
    const QString md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    for (const char *name : {"inparts", "oldparts", "badparts"})
        writeFile(copies + name, QByteArray(content.size(), 0));
    QVERIFY(PartRecord(content.size(), 1024, md5).store(copies + "inparts"));
    QVERIFY(PartRecord(content.size(), 1024, QString(32, '0')).store(copies + "oldparts"));
    const QByteArray garbage = "kvlparts1 4096 x";
    QCOMPARE(::lsetxattr(QFile::encodeName(copies + "badparts").constData(), "user.kvl.parts",
                         garbage.constData(), garbage.size(), 0),
             0);

    ProductFileList list;
    QVERIFY(list.initializeByProductIni(tree.productIni()));
    InstalledFileCheck check;
    check.setThreadCount(4);
    QSignalSpy checked(&check, &InstalledFileCheck::fileChecked);
    QSignalSpy finished(&check, &InstalledFileCheck::finished);
    ProductFileList owners = list;
    check.start(tree.target(), tree.source(), owners);
    // The owner marks its list and then drops it while the threads hash:
    // they read a copy of their own.
    for (int i = 0; i < owners.getSize(); ++i)
        owners.setFlags(i, 7);
    owners = ProductFileList();
    QVERIFY(finished.wait(10000));

    using Result = InstalledFileCheck::Result;
    const QMap<QString, Result> expected{
        {"whole", Result::Downloaded}, {"damaged", Result::Missing},
        {"partial", Result::Partial},  {"longer", Result::Missing},
        {"none", Result::Missing},     {"installed", Result::UpToDate},
        {"inparts", Result::Partial},  {"oldparts", Result::Missing},
        {"badparts", Result::Missing}};
    // In list order, whatever order the threads took.
    QCOMPARE(checked.size(), names.size());
    QMap<QString, Result> results;
    for (int i = 0; i < checked.size(); ++i) {
        QCOMPARE(checked[i][0].toInt(), i);
        ProductFileEntry entry;
        QVERIFY(list.get(i, &entry));
        results[entry.fileName] = checked[i][1].value<Result>();
    }
    QCOMPARE(results, expected);
    // Damaged copies go; what can be used or continued stays.
    QVERIFY(QFile::exists(copies + "whole"));
    QVERIFY(QFile::exists(copies + "partial"));
    QVERIFY(QFile::exists(copies + "inparts"));
    QVERIFY(!QFile::exists(copies + "oldparts"));
    QVERIFY(!QFile::exists(copies + "badparts"));
    QVERIFY(!QFile::exists(copies + "damaged"));
    QVERIFY(!QFile::exists(copies + "longer"));
}

void TestInstalledFileCheck::installedFilesAreJudged()
{
    // What stands at an installed file's place, with no copy to fall back
    // on: links are followed, anything but a file is none and is not waited
    // on, and a file is read to its end whatever its length.
    DirUpdateTree tree;
    const QByteArray small = sampleContent(4096, 3);
    const QMap<QString, QByteArray> contents{
        {"link", small},
        {"fifo", small},
        {"directory", small},
        {"changed", small},
        {"block", sampleContent(256 * 1024, 4)},
        {"blocks", sampleContent(2 * 256 * 1024 + 5, 5)},
        {"empty", QByteArray()},
    };
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        tree.plain("data", it.key(), it.value(), false);
    tree.writeIni();
    tree.install("../elsewhere", small);
    QCOMPARE(::symlink(QFile::encodeName(tree.rootPath() + "/elsewhere").constData(),
                       QFile::encodeName(tree.targetPath("link")).constData()),
             0);
    QCOMPARE(::mkfifo(QFile::encodeName(tree.targetPath("fifo")).constData(), 0600), 0);
    QVERIFY(QDir().mkpath(tree.targetPath("directory")));
    const QByteArray changed = sampleContent(4096, 6);
    tree.install("changed", changed);
    for (const char *name : {"block", "blocks", "empty"})
        tree.install(name, contents.value(name));

    ProductFileList list;
    QVERIFY(list.initializeByProductIni(tree.productIni()));
    InstalledFileCheck check;
    check.setThreadCount(3);
    QSignalSpy checked(&check, &InstalledFileCheck::fileChecked);
    QSignalSpy finished(&check, &InstalledFileCheck::finished);
    check.start(tree.target(), tree.source(), list);
    QVERIFY(finished.wait(10000));

    using Result = InstalledFileCheck::Result;
    const QMap<QString, Result> expected{
        {"link", Result::UpToDate},   {"fifo", Result::Missing},   {"directory", Result::Missing},
        {"changed", Result::Missing}, {"block", Result::UpToDate}, {"blocks", Result::UpToDate},
        {"empty", Result::UpToDate}};
    QCOMPARE(checked.size(), contents.size());
    QMap<QString, Result> results;
    QMap<QString, QString> sums;
    for (int i = 0; i < checked.size(); ++i) {
        ProductFileEntry entry;
        QVERIFY(list.get(i, &entry));
        results[entry.fileName] = checked[i][1].value<Result>();
        sums[entry.fileName] = check.installedChecksum(i);
    }
    QCOMPARE(results, expected);
    // What the delta starts from: the changed file's own checksum, none
    // for what is no file.
    QCOMPARE(sums.value("changed"), QString(md5Text(changed)));
    QCOMPARE(sums.value("fifo"), QString());
    QCOMPARE(sums.value("directory"), QString());
}

// A check cut off while it hashes has learnt nothing about the copies: a
// whole download must not be taken for a damaged one.
void TestInstalledFileCheck::cancelledCheckKeepsCopies()
{
    DirUpdateTree tree;
    const QByteArray content = sampleContent(32 << 20, 2);
    for (int i = 0; i < 4; ++i)
        tree.plain("data", QString("big%1").arg(i), content, true);
    tree.writeIni();

    ProductFileList list;
    QVERIFY(list.initializeByProductIni(tree.productIni()));
    InstalledFileCheck check;
    check.setThreadCount(2);
    check.start(tree.target(), tree.source(), list);
    // Well inside the hash of the first two copies.
    QTest::qWait(20);
    check.cancel();
    QVERIFY(!check.isRunning());
    for (int i = 0; i < 4; ++i)
        QCOMPARE(QFile(tree.source() + QString("/data/big%1").arg(i)).size(), content.size());
}

QTEST_MAIN(TestInstalledFileCheck)
#include "tst_installedfilecheck.moc"

/*
 * Runs DirectoryUpdate on small trees and compares what it reported and what it left on disk with
 * what is expected. A test fills a DirUpdateTree with list entries, downloads and old files, calls
 * writeIni once the entries are complete, and passes the tree to runUpdate, which records
 * messages, progress and the end signal in a Run. A ScriptedQuestions object answers in place of
 * the user, and a null one means an unattended install. Where a test has to interfere in the
 * middle of an install, SteppedUpdate calls back at the steps the update passes through. The
 * result is read mostly from a snapshot of the target, a map from relative path to content.
 */
#include "install/directoryupdate.h"

#include "tests/support/dirupdatetree.h"
#include "tests/support/scriptedquestions.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <QDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>

using Progress = QList<QPair<quint64, quint64>>;
using Tree = QMap<QString, QByteArray>;

namespace
{

// One updateContent call with everything it said.
struct Run {
    // Tells whether the product list could be read, not whether everything was installed: it stays
    // true when entries fail or the user aborts.
    bool result = false;
    QStringList messages;
    Progress progress;
    // A count rather than a flag, so that a signal sent twice is noticed.
    int finished = 0;
};

using Answer = UpdateQuestions::Answer;

// questions null: unattended.
Run runUpdate(DirectoryUpdate &update, const DirUpdateTree &tree, UpdateQuestions *questions)
{
    // The slots below hold this local by reference and stay connected to the update, so an update
    // object is passed here for one run only.
    Run run;
    QObject::connect(&update, &DirectoryUpdate::message,
                     [&run](const QString &text) { run.messages.append(text); });
    QObject::connect(&update, &DirectoryUpdate::progress, [&run](quint64 done, quint64 total) {
        run.progress.append({done, total});
    });
    QObject::connect(&update, &DirectoryUpdate::updateFinished, [&run] { ++run.finished; });
    run.result = update.updateContent(questions, tree.source(), tree.productIni(), tree.target());
    return run;
}

Run runUpdate(const DirUpdateTree &tree, UpdateQuestions *questions)
{
    // For tests that look only at the Run; those that need failedCount, firstFailure or the steps
    // create the update themselves.
    DirectoryUpdate update;
    return runUpdate(update, tree, questions);
}

// The question about an installed file (relative) not replaced.
QString replaceText(const QString &relative, const QString &reason)
{
    return QStringLiteral("%1 could not be replaced: %2.").arg(relative, reason);
}

// The reason in a question: its wording is the C library's.
QString reasonOf(const QString &question)
{
    // Cuts at the first ": ", so a reason with a colon of its own stays whole: "update could not
    // be replaced: File exists." gives "File exists". Without the separator or the final full stop
    // the result is empty, which the caller treats as a failure.
    const int at = question.indexOf(QStringLiteral(": "));
    return at < 0 || !question.endsWith(QLatin1Char('.')) ? QString()
                                                          : question.mid(at + 2).chopped(1);
}

// The log without the lines that give the system's reason for a failure
// ("<installed path>: <reason>"); their wording is the C library's.
QStringList withoutReasons(const QStringList &messages)
{
    // Works because the reason lines begin with an absolute path while the other messages begin
    // with a word, even those that carry a path further on, such as "Wrong checksum /...".
    QStringList kept;
    for (const QString &line : messages)
        if (!line.startsWith(QLatin1Char('/')))
            kept.append(line);
    return kept;
}

// The whole log of a run without delete keys and without failures. With delete keys another line
// comes between the two, so those tests spell out their list.
const QStringList headLines = {QStringLiteral("Update content"),
                               QStringLiteral("Copy/unpack files...")};

} // namespace

// Qt Test runs the private slots in turn; a slot ending in _data fills the table of rows for the
// test it is named after. Each test builds its own tree, so none relies on what another left
// behind.
class TestDirectoryUpdate : public QObject
{
    Q_OBJECT

private slots:
    void nothingDownloadedOnlyCountsProgress();
    void plainAndPackedEntriesApplied();
    void deleteGroupStaysInsideTarget();
    void noRemoveLineWithoutDeleteKeys_data();
    void noRemoveLineWithoutDeleteKeys();
    void specialFilesMovedAside();
    void symbolicLinksAreNotFollowed();
    void leftoverOldFileBlocksRename();
    void failedUnpackAsksOnceWithLastError_data();
    void failedUnpackAsksOnceWithLastError();
    void lockedDirectoryRetriedWithoutDoubleProgress();
    void abortAtThirdOfFiveLeavesRestUntouched();
    void unattendedModeNeverAsks();
    void unreadableProductIniTouchesNothing();
    void modesDoNotFollowTheUmask_data();
    void modesDoNotFollowTheUmask();
    void hostileDownloadLeavesOldFile_data();
    void hostileDownloadLeavesOldFile();
    void leftoverStagingNamesRemoved();
    void newFilesLinkedOnceDurable_data();
    void newFilesLinkedOnceDurable();
    void batchOverManyDirectories_data();
    void batchOverManyDirectories();
};

// Entries that are listed but have no download leave the installed files alone, yet still move the
// progress to its total.
void TestDirectoryUpdate::nothingDownloadedOnlyCountsProgress()
{
    // The false given to plain lists the entry without a download; for the packed entry the file
    // is written first and removed again further down.
    DirUpdateTree tree;
    const quint64 a = tree.plain("data", "a.txt", "new a", false);
    const quint64 b = tree.plain("data", "b.txt", "new bb", false);
    // A packed entry counts with the bytes it unpacks to.
    tree.packed("data", "c.gz", "c.bin", "new c");
    // The length of "new c", not that of the gzip file.
    const quint64 c = 5;
    QFile::remove(tree.source() + "/data/c.gz");
    tree.writeIni();
    tree.install("a.txt", "old a");
    tree.install("c.bin", "old c");
    const Tree before = DirUpdateTree::snapshot(tree.target());

    ScriptedQuestions answerer;
    const Run run = runUpdate(tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.messages, headLines);
    const quint64 total = a + b + c;
    // With 5, 6 and 5 bytes the steps are 0, 5, 11 and 16 of 16.
    QCOMPARE(run.progress, Progress({{0, total}, {a, total}, {a + b, total}, {total, total}}));
    QCOMPARE(run.finished, 1);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), before);
}

void TestDirectoryUpdate::plainAndPackedEntriesApplied()
{
    DirUpdateTree tree;
    // More than one unpacking block of 262,144 bytes and less than two, so the packed entry moves
    // the progress twice: by 262,144 and then by the remaining 37,856.
    const QByteArray big = sampleContent(300000, 1);
    const quint64 a = tree.plain("data", "a.txt", "new a");
    tree.packed("data", "pack/big.gz", "lib/deep/libfoo.so", big);
    const quint64 b = quint64(big.size());
    const quint64 c = tree.plain("bin", "kvlclient_linux_amd64", "client");
    tree.writeIni();
    // If the new content were written over the old file without cutting it, the end of this text
    // would remain and the snapshot would differ.
    tree.install("a.txt", "old a, longer than the new one");

    ScriptedQuestions answerer;
    const Run run = runUpdate(tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.messages, headLines);
    // Groups come in name order: bin before data.
    const quint64 total = a + b + c;
    // The packed file moves the bar as it is unpacked, a block at a time.
    QCOMPARE(
        run.progress,
        Progress(
            {{0, total}, {c, total}, {c + a, total}, {c + a + 256 * 1024, total}, {total, total}}));
    QCOMPARE(run.finished, 1);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"a.txt", "new a"},
                                                           {"lib/deep/libfoo.so", big},
                                                           {"kvlclient_linux_amd64", "client"}}));
    // The library and the client must be executable for everyone and the text file for no one,
    // although the list says nothing about modes here.
    const auto executable = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QCOMPARE(QFile::permissions(tree.targetPath("lib/deep/libfoo.so")) & executable, executable);
    QCOMPARE(QFile::permissions(tree.targetPath("kvlclient_linux_amd64")) & executable, executable);
    QCOMPARE(QFile::permissions(tree.targetPath("a.txt")) & executable, QFile::Permissions());
}

// Delete keys may remove files below the target only. Keys that lead out of it, by a leading "..",
// by ".." after a real directory or by an absolute path, are passed over without a message.
void TestDirectoryUpdate::deleteGroupStaysInsideTarget()
{
    DirUpdateTree tree;
    tree.install("gone.txt", "x");
    tree.install("sub/gone2.txt", "x");
    tree.install("kept.txt", "x");
    // install takes paths relative to the target, so "../" places these two beside it, in the root
    // of the tree.
    tree.install("../outside.txt", "outside");
    tree.install("../absolute.txt", "outside");
    tree.deleteKey("gone.txt");
    tree.deleteKey("sub/gone2.txt");
    // A key whose file does not exist is no failure: the expected log has no line for it.
    tree.deleteKey("never-there.txt");
    tree.deleteKey("../outside.txt");
    tree.deleteKey("sub/../../outside.txt");
    tree.deleteKey(tree.rootPath() + "/absolute.txt");
    // Listed without a download, so a.txt must not show up in the target at the end.
    tree.plain("data", "a.txt", "a", false);
    tree.writeIni();

    // The dangerous keys must reach the reader for the check to mean anything.
    QSettings ini(tree.productIni(), QSettings::IniFormat);
    // A second reader on the same file shows that the key survives being written and parsed; had
    // it been lost on the way, outside.txt would survive without any check in the update.
    ini.beginGroup("delete");
    QVERIFY(ini.allKeys().contains("../outside.txt"));

    ScriptedQuestions answerer;
    const Run run = runUpdate(tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.messages,
             QStringList({"Update content", "Remove extra files...", "Copy/unpack files..."}));
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"kept.txt", "x"}}));
    // The snapshot covers the target alone, so the two files outside it are looked up separately.
    QVERIFY(QFile::exists(tree.rootPath() + "/outside.txt"));
    QVERIFY(QFile::exists(tree.rootPath() + "/absolute.txt"));
}

void TestDirectoryUpdate::noRemoveLineWithoutDeleteKeys_data()
{
    QTest::addColumn<bool>("emptyGroup");
    QTest::newRow("no group") << false;
    QTest::newRow("empty group") << true;
}

// The "Remove extra files..." line depends on there being keys to delete, not on the group header
// being present.
void TestDirectoryUpdate::noRemoveLineWithoutDeleteKeys()
{
    QFETCH(bool, emptyGroup);
    DirUpdateTree tree;
    tree.plain("data", "a.txt", "a");
    tree.writeIni();
    if (emptyGroup) {
        // Appended after writeIni, which writes the list; the QFile closes at the end of this
        // block, so the header is on disk before the update reads it.
        QFile ini(tree.productIni());
        QVERIFY(ini.open(QIODevice::Append));
        ini.write("[delete]\n");
    }

    ScriptedQuestions answerer;
    const Run run = runUpdate(tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.messages, headLines);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"a.txt", "a"}}));
}

// Some names are not replaced directly: the old file is first renamed to "_old_" plus its name, in
// the same directory. The match looks at the last part of the path, so sub/update counts too, and
// it is case-sensitive, so Update and libqtcore.so.4 are replaced without a copy. Having both
// spellings side by side needs a case-sensitive file system.
void TestDirectoryUpdate::specialFilesMovedAside()
{
    DirUpdateTree tree;
    tree.plain("data", "update", "new updater");
    tree.plain("data", "libQtCore.so.4", "new core");
    tree.plain("data", "sub/update", "new sub updater");
    tree.plain("data", "Update", "new other case");
    tree.plain("data", "libqtcore.so.4", "new lower case");
    tree.writeIni();
    tree.install("update", "old updater");
    tree.install("libQtCore.so.4", "old core");
    tree.install("sub/update", "old sub updater");
    tree.install("Update", "old other case");
    tree.install("libqtcore.so.4", "old lower case");
    // No question is expected. Should one come, Abort stops the install and the files after it
    // stay old, so the snapshot fails as well.
    ScriptedQuestions answerer(Answer::Abort);

    const Run run = runUpdate(tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.messages, headLines);
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"update", "new updater"},
                                                           {"_old_update", "old updater"},
                                                           {"libQtCore.so.4", "new core"},
                                                           {"_old_libQtCore.so.4", "old core"},
                                                           {"sub/update", "new sub updater"},
                                                           {"sub/_old_update", "old sub updater"},
                                                           {"Update", "new other case"},
                                                           {"libqtcore.so.4", "new lower case"}}));
}

// A link found in the target is itself replaced, moved aside or deleted; the file it points to is
// neither written nor removed.
void TestDirectoryUpdate::symbolicLinksAreNotFollowed()
{
    DirUpdateTree tree;
    const QString outside = tree.rootPath() + "/outside.txt";
    const QString nowhere = tree.rootPath() + "/nowhere";
    tree.install("../outside.txt", "outside");
    tree.plain("data", "plain.txt", "new plain");
    tree.plain("data", "libQtGui.so.4", "new gui");
    tree.plain("data", "dangling.txt", "new dangling");
    tree.plain("data", "update", "new updater");
    tree.deleteKey("deleted-link.txt");
    tree.writeIni();
    tree.install("update", "old updater");
    QVERIFY(QFile::link(outside, tree.targetPath("plain.txt")));
    QVERIFY(QFile::link(outside, tree.targetPath("libQtGui.so.4")));
    QVERIFY(QFile::link(outside, tree.targetPath("deleted-link.txt")));
    // Opening this name for writing would create the missing file behind the link, which the last
    // check of the test would see.
    QVERIFY(QFile::link(nowhere, tree.targetPath("dangling.txt")));
    // A moved-aside name taken by a dangling link: the rename must fail
    // rather than write the old updater to where the link points.
    QVERIFY(QFile::link(nowhere, tree.targetPath("_old_update")));

    const Run run = runUpdate(tree, nullptr);

    QVERIFY(run.result);
    QCOMPARE(run.messages,
             QStringList({"Update content", "Remove extra files...", "Copy/unpack files...",
                          "FAILED to rename file: " + tree.targetPath("update") + " to " +
                              tree.targetPath("_old_update"),
                          "Can't copy data/update!"}));
    // The snapshot shows a link as "-> " and its destination, so it can be seen that libQtGui.so.4
    // was moved aside as a link and not as a copy of outside.txt.
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"plain.txt", "new plain"},
                   {"libQtGui.so.4", "new gui"},
                   {"_old_libQtGui.so.4", "-> " + outside.toUtf8()},
                   {"dangling.txt", "new dangling"},
                   {"update", "old updater"},
                   {"_old_update", "-> " + nowhere.toUtf8()}}));
    // Taken from the root this time, since outside.txt lies above the target.
    QCOMPARE(DirUpdateTree::snapshot(tree.rootPath()).value("outside.txt"), QByteArray("outside"));
    QVERIFY(!QFileInfo::exists(nowhere));
}

// When the "_old_" name is already taken, the earlier copy is kept, the rename is reported as
// failed and the installed file stays as it was.
void TestDirectoryUpdate::leftoverOldFileBlocksRename()
{
    DirUpdateTree tree;
    tree.plain("data", "update", "new updater");
    tree.plain("data", "z.txt", "z");
    tree.writeIni();
    tree.install("update", "old updater");
    tree.install("_old_update", "older updater");
    ScriptedQuestions answerer(Answer::Ignore);

    const Run run = runUpdate(tree, &answerer);

    const QString path = tree.targetPath("update");
    QVERIFY(run.result);
    QCOMPARE(run.messages, QStringList({"Update content", "Copy/unpack files...",
                                        "FAILED to rename file: " + path + " to " +
                                            tree.targetPath("_old_update"),
                                        "Can't copy data/update!"}));
    // One question, with the system's reason: Ignore skips the file.
    QCOMPARE(answerer.seen().size(), 1);
    // The system's wording varies, so the reason is cut out of the question, checked to be
    // non-empty, and put back into the expected sentence to compare the rest exactly.
    const QString reason = reasonOf(answerer.seen().at(0));
    QVERIFY2(!reason.isEmpty(), qPrintable(answerer.seen().at(0)));
    QCOMPARE(answerer.seen().at(0), replaceText("update", reason));
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"update", "old updater"}, {"_old_update", "older updater"}, {"z.txt", "z"}}));
    // The start plus one step for each of the two entries: an ignored entry still counts, so the
    // progress reaches its total.
    QCOMPARE(run.progress.size(), 3);
    QCOMPARE(run.progress.last().first, run.progress.last().second);
}

// The two rows fail at different stages: the corrupt gzip while unpacking, the other only when the
// unpacked content is compared with the list. In the expected texts %1 stands for the target,
// which is not known until the test has its tree.
void TestDirectoryUpdate::failedUnpackAsksOnceWithLastError_data()
{
    QTest::addColumn<int>("packing");
    QTest::addColumn<QStringList>("failures");
    QTest::addColumn<QString>("question");
    // A failed unpack is not checked further. The question names the
    // installed file; zlib words the corrupt data's reason.
    QTest::newRow("corrupt gzip") << int(DirUpdateTree::CorruptGzip)
                                  << QStringList({"Can't unzip data/lib.gz!"})
                                  << QString("lib.bin could not be installed: ");
    // The checksum is compared as text with its case, so the right digits in upper case are
    // refused too.
    QTest::newRow("upper-case checksum")
        << int(DirUpdateTree::UpperCaseChecksum) << QStringList({"Wrong checksum %1/lib.bin!"})
        << QString("lib.bin could not be installed: the downloaded file does not match the "
                   "list.");
}

void TestDirectoryUpdate::failedUnpackAsksOnceWithLastError()
{
    QFETCH(int, packing);
    QFETCH(QStringList, failures);
    QFETCH(QString, question);
    DirUpdateTree tree;
    tree.packed("data", "lib.gz", "lib.bin", sampleContent(100000, 2),
                DirUpdateTree::Packing(packing));
    tree.plain("data", "next.txt", "next");
    tree.writeIni();
    tree.install("lib.bin", "old lib");
    // Fills in the target directory; a row without %1 is left as it is.
    for (QString &failure : failures)
        failure.replace("%1", tree.target());
    ScriptedQuestions answerer(Answer::Ignore);

    DirectoryUpdate update;
    const Run run = runUpdate(update, tree, &answerer);

    QVERIFY(run.result);
    // The reason lines are left out of the comparison because their wording comes from the
    // libraries.
    QCOMPARE(withoutReasons(run.messages), headLines + failures);
    QCOMPARE(answerer.seen().size(), 1);
    // Only the beginning and the full stop are compared, since the end of the question may be
    // zlib's wording.
    QVERIFY2(answerer.seen().at(0).startsWith(question) && answerer.seen().at(0).endsWith('.'),
             qPrintable(answerer.seen().at(0)));
    // Ignore keeps the old file and goes on with the next entry.
    QCOMPARE(DirUpdateTree::snapshot(tree.target()),
             Tree({{"next.txt", "next"}, {"lib.bin", "old lib"}}));
    QCOMPARE(update.failedCount(), 1);
    // A prefix only: the stored text may go on with the reason in brackets after the message.
    QVERIFY(update.firstFailure().startsWith(failures.first()));
    QCOMPARE(run.progress.size(), 3);
    QCOMPARE(run.finished, 1);
}

// An entry that is tried three times must count once in the progress and, as it succeeds in the
// end, not at all as a failure.
void TestDirectoryUpdate::lockedDirectoryRetriedWithoutDoubleProgress()
{
    DirUpdateTree tree;
    const quint64 size = tree.plain("data", "locked/a.txt", "new a");
    tree.writeIni();
    tree.install("locked/a.txt", "old a");
    // Root ignores directory permissions; an immutable directory stops even
    // root from removing its entries.
    if (!tree.setImmutable(tree.targetPath("locked"), true))
        QSKIP("chattr +i is not supported here: no way to make a removal fail as root");

    ScriptedQuestions answerer;
    // One Retry for each expected failure. The third attempt finds the directory unlocked and asks
    // nothing.
    answerer.enqueue(Answer::Retry);
    answerer.enqueue(Answer::Retry);
    DirectoryUpdate update;
    const QString path = tree.targetPath("locked/a.txt");
    // The new file cannot be written beside the old one.
    const QString failure = "Can't copy data/locked/a.txt!";
    int failures = 0;
    // The second failure unlocks the directory, so the second Retry succeeds.
    connect(&update, &DirectoryUpdate::message, [&](const QString &text) {
        // The counter rises only on the failure line itself, because && stops before it for other
        // messages; the reason lines in between do not count.
        if (text == failure && ++failures == 2)
            tree.setImmutable(tree.targetPath("locked"), false);
    });

    const Run run = runUpdate(update, tree, &answerer);

    QVERIFY(run.result);
    // Linux answers EPERM when a name is to be created in an immutable directory.
    const QString reason = path + ": " + QString::fromLocal8Bit(std::strerror(EPERM));
    // Two failed attempts leave two pairs of lines, and the successful third adds none.
    QCOMPARE(run.messages, headLines + QStringList({failure, reason, failure, reason}));
    const QString question =
        "locked/a.txt could not be installed: " + QString::fromLocal8Bit(std::strerror(EPERM)) +
        ".";
    QCOMPARE(answerer.seen(), QStringList({question, question}));
    QCOMPARE(update.failedCount(), 0);
    // One step from 0 to the full size; counting each attempt would go beyond the total.
    QCOMPARE(run.progress, Progress({{0, size}, {size, size}}));
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"locked/a.txt", "new a"}}));
}

// An Abort ends the install at the entry that failed: the entries before it stay installed, the
// ones after it are not touched, and the run still returns true and signals its end once.
void TestDirectoryUpdate::abortAtThirdOfFiveLeavesRestUntouched()
{
    DirUpdateTree tree;
    quint64 sizes[5];
    for (int i = 0; i < 5; ++i) {
        const QString name = QString("e%1.txt").arg(i + 1);
        // The third entry is the only one that cannot be installed, so the one question must be
        // about it.
        if (i == 2) {
            tree.packed("data", "e3.gz", name, "new 3", DirUpdateTree::CorruptGzip);
            // A packed entry counts with the bytes it unpacks to.
            sizes[i] = 5;
        } else {
            sizes[i] = tree.plain("data", name, "new " + QByteArray::number(i + 1));
        }
        tree.install(name, "old " + QByteArray::number(i + 1));
    }
    tree.writeIni();
    ScriptedQuestions answerer(Answer::Abort);

    DirectoryUpdate update;
    const Run run = runUpdate(update, tree, &answerer);

    QVERIFY(run.result);
    QCOMPARE(run.finished, 1);
    QCOMPARE(answerer.seen().size(), 1);
    // The stopped entry and the two after it are not installed.
    QCOMPARE(update.failedCount(), 3);
    // Cuts off the reason, which follows the message as " (...": zlib words it.
    QCOMPARE(update.firstFailure().section(" (", 0, 0), QString("Can't unzip data/e3.gz!"));
    const quint64 total = sizes[0] + sizes[1] + sizes[2] + sizes[3] + sizes[4];
    // Each entry has 5 bytes, so the progress goes 0, 5, 10 of 25 and stops there: the aborted
    // entry is not counted as done.
    QCOMPARE(run.progress, Progress({{0, total}, {sizes[0], total}, {sizes[0] + sizes[1], total}}));
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"e1.txt", "new 1"},
                                                           {"e2.txt", "new 2"},
                                                           {"e3.txt", "old 3"},
                                                           {"e4.txt", "old 4"},
                                                           {"e5.txt", "old 5"}}));
}

// Without anyone to ask, each failed entry is logged, counted and skipped, and the install goes on
// to the end. The entries fail in different ways: damaged gzip, wrong checksum, a file in place of
// a directory, an immutable directory and a taken "_old_" name.
void TestDirectoryUpdate::unattendedModeNeverAsks()
{
    DirUpdateTree tree;
    quint64 total = 0;
    // Packed entries count with their unpacked bytes.
    tree.packed("data", "bad.gz", "bad.bin", "bad", DirUpdateTree::CorruptGzip);
    tree.packed("data", "case.gz", "case.bin", "case", DirUpdateTree::UpperCaseChecksum);
    // The unpacked lengths of "bad" and "case".
    total += 3 + 4;
    total += tree.plain("data", "blocker/file.txt", "under a file");
    total += tree.plain("data", "locked/a.txt", "new a");
    total += tree.plain("data", "update", "new updater");
    total += tree.plain("data", "z.txt", "z");
    tree.writeIni();
    tree.install("blocker", "a file where a directory should be");
    tree.install("locked/a.txt", "old a");
    tree.install("update", "old updater");
    tree.install("_old_update", "older updater");
    // False where the file system or the rights do not allow it. Then locked/a.txt installs
    // normally, and the test expects four failures instead of five.
    const bool locked = tree.setImmutable(tree.targetPath("locked"), true);
    ScriptedQuestions answerer(Answer::Abort);

    DirectoryUpdate update;
    const Run run = runUpdate(update, tree, nullptr);

    QVERIFY(run.result);
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(update.failedCount(), locked ? 5 : 4);
    QCOMPARE(run.finished, 1);
    // The start plus one step for each of the six entries, failed ones included.
    QCOMPARE(run.progress.size(), 7);
    QCOMPARE(run.progress.last(), qMakePair(total, total));
    const QString t = tree.target();
    QStringList expected = headLines;
    // Failures come in the name order of the list, not in the order the entries were added above:
    // blocker/file.txt stands between bad.gz and case.gz.
    expected << "Can't unzip data/bad.gz!"
             << "FAILED creating subdirectory: " + t + "/blocker"
             << "Wrong checksum " + t + "/case.bin!";
    if (locked)
        expected << "Can't copy data/locked/a.txt!";
    expected << "FAILED to rename file: " + t + "/update to " + t + "/_old_update"
             << "Can't copy data/update!";
    QCOMPARE(withoutReasons(run.messages), expected);
    // ENOTDIR because blocker, the parent in the path, is a regular file.
    QVERIFY(run.messages.contains(
        t + "/blocker/file.txt: " + QString::fromLocal8Bit(std::strerror(ENOTDIR))));
    // Every failed entry keeps its old file; only z.txt is new.
    const Tree after = DirUpdateTree::snapshot(t);
    QCOMPARE(after.value("z.txt"), QByteArray("z"));
    QCOMPARE(after.value("blocker"), QByteArray("a file where a directory should be"));
    QCOMPARE(after.value("update"), QByteArray("old updater"));
    QVERIFY(!after.contains("bad.bin"));
    QVERIFY(!after.contains("case.bin"));
    if (locked)
        QCOMPARE(after.value("locked/a.txt"), QByteArray("old a"));
}

// The list is checked as a whole before anything is applied: one malformed value in group b also
// keeps the good entry of group a and the delete key from taking effect.
void TestDirectoryUpdate::unreadableProductIniTouchesNothing()
{
    DirUpdateTree tree;
    tree.plain("a", "good.txt", "good");
    // Written as a raw value, since plain and packed would build a well-formed one.
    tree.value("b", "bad.txt", "0123::4::5");
    tree.deleteKey("victim.txt");
    tree.writeIni();
    tree.install("victim.txt", "still here");
    tree.install("good.txt", "old good");
    const Tree before = DirUpdateTree::snapshot(tree.target());

    ScriptedQuestions answerer;
    const Run run = runUpdate(tree, &answerer);

    QVERIFY(!run.result);
    // The log ends before "Copy/unpack files...", so the copying was never announced.
    QCOMPARE(run.messages,
             QStringList({"Update content", "Unable to read " + tree.productIni() + "."}));
    QVERIFY(run.progress.isEmpty());
    // updateFinished belongs to an install that has started; a refused list does not emit it.
    QCOMPARE(run.finished, 0);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), before);
}

// The two masks err in opposite directions: 000 would leave write permission for everyone on files
// created with 0666, while 077 would cut 0755 down to 0700.
void TestDirectoryUpdate::modesDoNotFollowTheUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("umask 000") << 0;
    QTest::newRow("umask 077") << 077;
}

void TestDirectoryUpdate::modesDoNotFollowTheUmask()
{
    QFETCH(int, mask);
    DirUpdateTree tree;
    tree.plain("data", "new/dir/a.txt", "a");
    tree.plain("data", "b.txt", "b");
    tree.packed("data", "lib.gz", "new/libx.so", "library");
    tree.plain("data", "kvlclient_linux_amd64", "client");
    tree.writeIni();
    tree.install("b.txt", "old b");
    // The old file is open to everyone (0x7777 sets all of Qt's permission bits). The new one must
    // get 0644 and not take over the mode of the file it replaces.
    QFile::setPermissions(tree.targetPath("b.txt"), QFile::Permissions(0x7777));

    // The umask belongs to the whole process, so it is changed for the run alone: after the tree
    // was built, and restored before a failing QVERIFY could leave the function.
    const mode_t previous = ::umask(mode_t(mask));
    DirectoryUpdate update;
    const Run run = runUpdate(update, tree, nullptr);
    ::umask(previous);

    QVERIFY(run.result);
    QCOMPARE(update.failedCount(), 0);
    // Keeps the permission bits together with setuid, setgid and sticky, so a stray one of these
    // would show; -1 for a missing file equals no mode.
    auto modeOf = [&tree](const QString &relative) {
        struct stat info;
        return ::lstat(QFile::encodeName(tree.targetPath(relative)).constData(), &info) == 0
                   ? int(info.st_mode & 07777)
                   : -1;
    };
    // Directories the install creates get a fixed mode as well.
    QCOMPARE(modeOf("new"), 0755);
    QCOMPARE(modeOf("new/dir"), 0755);
    QCOMPARE(modeOf("new/dir/a.txt"), 0644);
    QCOMPARE(modeOf("b.txt"), 0644);
    // Not listed as executable anywhere: the .so name and the client's name lead to 0755, while
    // the two .txt files get 0644.
    QCOMPARE(modeOf("new/libx.so"), 0755);
    QCOMPARE(modeOf("kvlclient_linux_amd64"), 0755);
}

// The first two rows put something other than a regular file in the download directory, the other
// two a regular file whose length is wrong. In a failure text %1 stands for the target.
void TestDirectoryUpdate::hostileDownloadLeavesOldFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure");
    QTest::newRow("link planted in the download") << "link"
                                                  << "Can't copy data/x.bin!";
    QTest::newRow("FIFO planted in the download") << "fifo"
                                                  << "Can't copy data/x.bin!";
    QTest::newRow("gzip far beyond its listed size") << "bomb"
                                                     << "Wrong length %1/x.bin!";
    QTest::newRow("plain file of the wrong length") << "short"
                                                    << "Wrong length %1/x.bin!";
}

// Whatever the download directory holds, the installed file stays whole
// and old unless the new one is right.
void TestDirectoryUpdate::hostileDownloadLeavesOldFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    DirUpdateTree tree;
    // Holds the very bytes that the entry for x.bin lists, so length and checksum would both match
    // when read through the link. Only refusing the link itself keeps x.bin old.
    const QString secret = tree.rootPath() + "/secret.txt";
    tree.install("../secret.txt", "secret");
    const QString source = tree.source() + "/data/" + (kind == "bomb" ? "x.gz" : "x.bin");
    if (kind == "bomb") {
        // 33,554,432 equal bytes, which pack into a small file but are listed below as unpacking
        // to 100.
        const QByteArray bomb = gzipData(QByteArray(32 << 20, 'z'));
        // The fields are checksum and size of the packed file, checksum and size of the unpacked
        // one, and the name to install. The first two are right for the archive, so the mismatch
        // shows only while unpacking.
        tree.value("data", "x.gz",
                   QString("%1::%2::%3::100::x.bin")
                       .arg(QString(md5Text(bomb)))
                       .arg(bomb.size())
                       .arg(QString(md5Text(QByteArray(100, 'z')))));
        QFile file(source);
        // value only adds the list entry, so the directory and the file have to be made here;
        // without the directory the open would fail.
        QVERIFY(QDir().mkpath(tree.source() + "/data"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bomb);
    } else {
        tree.plain("data", "x.bin", "secret");
        // The proper download has to go first, because neither a link nor a FIFO can be created
        // under an existing name.
        QFile::remove(source);
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an
        // update that did so would hang. The last kind writes "secre", 5 bytes instead of the
        // listed 6.
        if (kind == "link")
            QVERIFY(QFile::link(secret, source));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
        else
            tree.install("../src/data/x.bin", "secre");
    }
    // A good entry after the bad one shows that the install goes on.
    tree.plain("data", "y.txt", "y");
    tree.writeIni();
    tree.install("x.bin", "old x");
    failure.replace("%1", tree.target());

    DirectoryUpdate update;
    const Run run = runUpdate(update, tree, nullptr);

    QVERIFY(run.result);
    QCOMPARE(withoutReasons(run.messages), headLines + QStringList{failure});
    QCOMPARE(update.failedCount(), 1);
    QVERIFY(update.firstFailure().startsWith(failure));
    // No staging name left behind, nothing written beyond one block.
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"x.bin", "old x"}, {"y.txt", "y"}}));
}

// Staging files of an interrupted install are cleared away by the next one, whether or not their
// entry is downloaded again.
void TestDirectoryUpdate::leftoverStagingNamesRemoved()
{
    DirUpdateTree tree;
    tree.plain("data", "a.txt", "a");
    // Without a download nothing is installed in sub, yet its leftovers must go too.
    tree.plain("data", "sub/b.txt", "b", false);
    tree.writeIni();
    // What an install cut off by SIGKILL leaves.
    tree.install(".kvl_new_a.txt", "half");
    tree.install("sub/.kvl_new_b.txt", "half");
    // No list entry has this name, so the removal must go by the ".kvl_new_" prefix rather than by
    // the listed files.
    tree.install("sub/.kvl_new_gone.txt", "half");
    tree.install("sub/b.txt", "b");

    const Run run = runUpdate(tree, nullptr);

    QVERIFY(run.result);
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), Tree({{"a.txt", "a"}, {"sub/b.txt", "b"}}));
}

namespace
{
// Lets a test act in the middle of an install by setting onStep, which runs inside updateContent
// at each step reported; the path is dropped.
class SteppedUpdate : public DirectoryUpdate
{
public:
    std::function<void(Step)> onStep;

protected:
    void stepReached(Step step, const QString &) override
    {
        // Calling an empty std::function throws, so a test that sets no callback needs this check.
        if (onStep)
            onStep(step);
    }
};

// Equal inode numbers on one file system mean two names of one file. A file that cannot be read
// gives 0, so two missing files would look equal: compare only after their presence is
// established.
ino_t inodeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}
} // namespace

void TestDirectoryUpdate::newFilesLinkedOnceDurable_data()
{
    QTest::addColumn<QString>("meanwhile"); // done to n.txt once the batch is durable
    QTest::newRow("nothing") << "";
    QTest::newRow("its name taken") << "taken";
    QTest::newRow("its download swapped") << "swapped";
}

// A file that is not installed yet gets no staging name: its own name is
// linked to the download only after the batch's sync, and only if the
// download is still the file that was checked.
void TestDirectoryUpdate::newFilesLinkedOnceDurable()
{
    QFETCH(QString, meanwhile);
    DirUpdateTree tree;
    tree.plain("data", "a.txt", "new a");
    tree.plain("data", "n.txt", "new n");
    tree.plain("data", "sub/m.txt", "new m");
    tree.writeIni();
    tree.install("a.txt", "old a");

    SteppedUpdate update;
    // The names in the target at the moment of the sync, read before the callback changes
    // anything.
    QStringList visibleAtSync;
    update.onStep = [&](DirectoryUpdate::Step step) {
        if (step != DirectoryUpdate::Step::Synced)
            return;
        visibleAtSync = DirUpdateTree::snapshot(tree.target()).keys();
        const QString download = tree.source() + "/data/n.txt";
        // The entry is still expected to succeed: the name that appeared in the meantime is
        // replaced by the new file.
        if (meanwhile == "taken")
            tree.install("n.txt", "someone else's");
        if (meanwhile == "swapped") {
            // Same name, same length, another file.
            QFile other(download + ".other");
            // Inside the lambda a failing QVERIFY or QCOMPARE leaves the lambda only; the test is
            // marked as failed but the install goes on.
            QVERIFY(other.open(QIODevice::WriteOnly));
            // As long as "new n", so a check of the length alone would not notice the swap.
            other.write("evil!");
            other.close();
            // The C call replaces the existing download in one step; QFile::rename would refuse
            // because the name is taken.
            QCOMPARE(::rename(QFile::encodeName(other.fileName()).constData(),
                              QFile::encodeName(download).constData()),
                     0);
        }
    };
    const Run run = runUpdate(update, tree, nullptr);
    QVERIFY(run.result);
    // Only a.txt, which was already installed, has a staging name. n.txt and sub/m.txt do not
    // appear in the target yet.
    QCOMPARE(visibleAtSync, QStringList({".kvl_new_a.txt", "a.txt"}));

    Tree expected{{"a.txt", "new a"}, {"n.txt", "new n"}, {"sub/m.txt", "new m"}};
    if (meanwhile == "swapped") {
        // The swapped file was never checked, so it must not be installed: the name stays absent
        // and the entry counts as failed.
        expected.remove("n.txt");
        QCOMPARE(update.failedCount(), 1);
        QVERIFY2(update.firstFailure().startsWith("FAILED to rename file: "),
                 qPrintable(update.firstFailure()));
    } else {
        QCOMPARE(update.failedCount(), 0);
    }
    QCOMPARE(DirUpdateTree::snapshot(tree.target()), expected);
    // Linked, not copied.
    QCOMPARE(inodeOf(tree.targetPath("sub/m.txt")), inodeOf(tree.source() + "/data/sub/m.txt"));
}

void TestDirectoryUpdate::batchOverManyDirectories_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::newRow("ignored") << Answer::Ignore;
    QTest::newRow("aborted") << Answer::Abort;
    QTest::newRow("retried once the way is clear") << Answer::Retry;
}

// The directories of a batch get their names side by side; what fails is
// still put to the user one entry after the other, in list order.
void TestDirectoryUpdate::batchOverManyDirectories()
{
    QFETCH(Answer, answer);
    DirUpdateTree tree;
    // One replaced file and 18 new ones, three in each of six directories, so that the commit has
    // several directories to handle.
    tree.plain("data", "a.txt", "new a");
    Tree expected{{"a.txt", "new a"}};
    for (int d = 1; d <= 6; ++d) {
        for (int f = 0; f < 3; ++f) {
            const QString path = QString("d%1/f%2.txt").arg(d).arg(f);
            tree.plain("data", path, path.toUtf8());
            expected[path] = path.toUtf8();
        }
    }
    tree.writeIni();
    // Replacing it is the first link that works: the others are new files,
    // linked at commit.
    tree.install("a.txt", "old a");

    // Once the batch is durable, a directory takes two of the new names.
    SteppedUpdate update;
    // Two names in different directories, given in list order; the order of the questions is
    // checked against it.
    const QStringList blocked{"d2/f1.txt", "d5/f0.txt"};
    update.onStep = [&](DirectoryUpdate::Step step) {
        if (step != DirectoryUpdate::Step::Synced)
            return;
        // A directory under the file's own name: neither a link nor a rename of a file can take
        // its place.
        for (const QString &path : blocked)
            QVERIFY(QDir().mkpath(tree.targetPath(path)));
    };
    ScriptedQuestions questions(answer);
    // Runs before the answer is returned, so the Retry already finds both names free.
    questions.beforeAnswer = [&] {
        if (answer == Answer::Retry)
            for (const QString &path : blocked)
                QDir(tree.targetPath(path)).removeRecursively();
    };
    const Run run = runUpdate(update, tree, &questions);
    QVERIFY(run.result);
    // Only the part before ": " is compared; what follows is the system's reason.
    QStringList asked;
    for (const QString &question : questions.seen())
        asked << question.section(QStringLiteral(": "), 0, 0);
    // An Abort asks no more; the first Retry cleared the way for both.
    QStringList expectedQuestions{blocked[0] + " could not be replaced"};
    if (answer == Answer::Ignore)
        expectedQuestions << blocked[1] + " could not be replaced";
    if (answer == Answer::Retry) {
        QCOMPARE(update.failedCount(), 0);
    } else {
        // An empty value marks a name still held by its directory. The same mark is set in the
        // snapshot below, so the two maps can be compared.
        for (const QString &path : blocked)
            expected[path] = QByteArray();
        // Two also after an Abort, although only d2/f1.txt was asked about: d5/f0.txt is not
        // installed either and counts.
        QCOMPARE(update.failedCount(), 2);
    }
    QCOMPARE(asked, expectedQuestions);
    // As many log lines as questions: two for Ignore, one for Abort and one for Retry, where
    // d5/f0.txt is already free when its turn comes.
    QCOMPARE(run.messages.filter("FAILED to rename file: ").size(), expectedQuestions.size());
    // What was placed beside a failure stays, also after an Abort.
    Tree installed = DirUpdateTree::snapshot(tree.target());
    for (const QString &path : blocked)
        if (QFileInfo(tree.targetPath(path)).isDir())
            installed[path] = QByteArray();
    QCOMPARE(installed, expected);
}

QTEST_MAIN(TestDirectoryUpdate)
#include "tst_directoryupdate.moc"

/*
 * Checks copyFile() for content, permission bits, refusals and a write that fails half way.
 * QFile::copy serves as the yardstick for what has to be refused. Content and failure cases run
 * within one file system and, where a writable directory on another can be found, also across two.
 * The guard classes change settings of the whole process and put them back at the end of their
 * scope, even when a failed check leaves the test early.
 */
#include "transfer/filecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace
{

// Fills whole 32-bit words first and the remaining bytes singly: 5,242,883 bytes are 1,310,720
// words and three bytes. The same seed gives the same data.
QByteArray pseudoRandomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        data[i] = char(generator.bounded(256));
    return data;
}

// The marker text keeps an unreadable file from passing for an empty one, which the rows of size 0
// would accept.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

// lstat: a dangling link counts.
bool entryExists(const QString &path)
{
    // exists() follows a link and is false for a dangling one; isSymLink() looks at the link
    // itself.
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// A directory on another file system than `other`, or empty: copies between
// them cannot stay inside one file system.
QString directoryOnOtherFileSystem(const QString &other)
{
    struct statfs a, b;
    if (::statfs(QFile::encodeName(other).constData(), &a) != 0)
        return QString();
    for (const char *candidate : {"/dev/shm", "/run"}) {
        // Compares the type, not the mount: if the temporary directory is on tmpfs, a tmpfs at
        // /dev/shm is passed over although it is a separate mount.
        if (::statfs(candidate, &b) == 0 && a.f_type != b.f_type &&
            QFileInfo(QString::fromLatin1(candidate)).isWritable())
            return QString::fromLatin1(candidate);
    }
    return QString();
}

// The constructor swaps the mask and keeps the old one, as umask() returns the previous value.
class UmaskGuard
{
public:
    explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved); }

private:
    mode_t saved;
};

// Files may grow to `limit` bytes while it lives; a write beyond fails with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Ignored before the limit is lowered, since the default action of SIGXFSZ ends the
        // process.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = saved;
        // Only the soft limit is lowered. The hard one stays, so that the destructor may raise the
        // soft limit again without privileges.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Comes after the limit is back, so that no write can meet the low limit with the default
        // action in force.
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    struct rlimit saved;
    void (*previousHandler)(int);
};

} // namespace

class TestFileCopy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void copiesExactBytes_data();
    void copiesExactBytes();
    void copiesPermissionBits_data();
    void copiesPermissionBits();
    void refusesLikeQFileCopy_data();
    void refusesLikeQFileCopy();
    void failedWriteLeavesNoTarget_data();
    void failedWriteLeavesNoTarget();

private:
    std::unique_ptr<QTemporaryDir> tmp;
    // Null when no suitable directory was found; the rows across file systems are then skipped.
    std::unique_ptr<QTemporaryDir> otherFs;
};

void TestFileCopy::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    // Without this, the directory of the previous row would live on when none is found this time.
    otherFs.reset();
    const QString other = directoryOnOtherFileSystem(tmp->path());
    if (!other.isEmpty()) {
        otherFs = std::make_unique<QTemporaryDir>(other + QStringLiteral("/tst_filecopy-XXXXXX"));
        if (!otherFs->isValid())
            otherFs.reset();
    }
}

void TestFileCopy::copiesExactBytes_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("acrossFileSystems");
    for (bool across : {false, true}) {
        const char *where = across ? "other file system" : "same file system";
        QTest::addRow("empty, %s", where) << qsizetype(0) << across;
        QTest::addRow("one byte, %s", where) << qsizetype(1) << across;
        // Several blocks of the copy by hand, with a ragged end.
        QTest::addRow("5 MB + 3, %s", where) << qsizetype((5 << 20) + 3) << across;
    }
}

void TestFileCopy::copiesExactBytes()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, acrossFileSystems);
    if (acrossFileSystems && !otherFs)
        QSKIP("no writable directory on another file system");
    // Only the source moves to the other file system; the target is in tmp in both cases.
    const QString sourceDir = acrossFileSystems ? otherFs->path() : tmp->path();
    const QByteArray content = pseudoRandomBytes(size, quint32(size) + 1);
    const QString source = sourceDir + QStringLiteral("/source.bin");
    writeFile(source, content);
    const QString target = tmp->filePath(QStringLiteral("target.bin"));

    // Filled beforehand to show that a successful copy empties the text.
    QString error = QStringLiteral("stale");
    QVERIFY(copyFile(source, target, &error));
    QVERIFY(error.isEmpty());
    QCOMPARE(readAll(target), content);
    QCOMPARE(readAll(source), content);
}

void TestFileCopy::copiesPermissionBits_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("executable 0755") << 0755;
    QTest::newRow("private 0600") << 0600;
    QTest::newRow("group writable 0775") << 0775;
    QTest::newRow("read-only 0444") << 0444;
    // Only the read, write and execute bits travel, as with QFile::copy.
    QTest::newRow("setuid 04755") << 04755;
}

void TestFileCopy::copiesPermissionBits()
{
    QFETCH(int, mode);
    const QString source = tmp->filePath(QStringLiteral("source"));
    writeFile(source, "#!/bin/sh\n");
    // Set after the content is written: an ordinary user could not open a 0444 file for writing.
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), mode_t(mode)), 0);

    // A strict umask must not narrow the copy's bits.
    UmaskGuard umaskGuard(077);
    const QString target = tmp->filePath(QStringLiteral("target"));
    QVERIFY(copyFile(source, target));

    // The source's own bits. (QFile::copy run by root would add the owner's
    // write bit to a read-only file: it reads them through access().)
    struct stat copied;
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &copied), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits in view. For 04755 the copy must
    // show 0755, and a setuid bit carried over would fail the comparison.
    QCOMPARE(int(copied.st_mode & 07777), mode & 0777);
}

void TestFileCopy::refusesLikeQFileCopy_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("target file exists") << "existing";
    QTest::newRow("target is a link to a file") << "link";
    // The file the link names is not created in this row, so a copy that followed the link would
    // make it.
    QTest::newRow("target is a dangling link") << "dangling";
    QTest::newRow("target is a directory") << "directory";
    QTest::newRow("source missing") << "nosource";
    QTest::newRow("source is a directory") << "sourcedir";
    QTest::newRow("target directory missing") << "nodir";
}

// Every refusal leaves what was there untouched, and nothing where nothing was.
void TestFileCopy::refusesLikeQFileCopy()
{
    QFETCH(QString, setup);
    QString source = tmp->filePath(QStringLiteral("source"));
    writeFile(source, "new content");
    const QString linkDestination = tmp->filePath(QStringLiteral("linked"));
    QString target = tmp->filePath(QStringLiteral("target"));
    // Longer than the new content, so even a partial overwrite would leave a visible difference.
    const QByteArray oldContent("old content, longer than the new one");

    if (setup == "existing") {
        writeFile(target, oldContent);
    } else if (setup == "link") {
        writeFile(linkDestination, oldContent);
        QVERIFY(QFile::link(linkDestination, target));
    } else if (setup == "dangling") {
        QVERIFY(QFile::link(linkDestination, target));
    } else if (setup == "directory") {
        QVERIFY(QDir().mkpath(target));
    } else if (setup == "nosource") {
        source = tmp->filePath(QStringLiteral("absent"));
    } else if (setup == "sourcedir") {
        source = tmp->filePath(QStringLiteral("adirectory"));
        QVERIFY(QDir().mkpath(source));
    } else if (setup == "nodir") {
        target = tmp->filePath(QStringLiteral("missing/target"));
    }
    // Taken before both attempts, so the checks below hold for QFile::copy and copyFile() alike.
    const bool targetExisted = entryExists(target);

    // Shows that the setup really is one that Qt refuses, before the same is asked of copyFile().
    QVERIFY(!QFile::copy(source, target));
    QString error;
    QVERIFY(!copyFile(source, target, &error));
    QVERIFY(!error.isEmpty());

    QCOMPARE(entryExists(target), targetExisted);
    // In the link row this reads through the link, and so checks the file it leads to.
    if (setup == "existing" || setup == "link")
        QCOMPARE(readAll(target), oldContent);
    if (setup == "link" || setup == "dangling")
        QVERIFY(QFileInfo(target).isSymLink());
    if (setup == "dangling")
        QVERIFY(!entryExists(linkDestination));
    if (setup == "directory")
        QVERIFY(QFileInfo(target).isDir());
}

void TestFileCopy::failedWriteLeavesNoTarget_data()
{
    QTest::addColumn<bool>("acrossFileSystems");
    QTest::newRow("same file system") << false;
    QTest::newRow("other file system") << true;
}

void TestFileCopy::failedWriteLeavesNoTarget()
{
    QFETCH(bool, acrossFileSystems);
    if (acrossFileSystems && !otherFs)
        QSKIP("no writable directory on another file system");
    const QString source =
        (acrossFileSystems ? otherFs->path() : tmp->path()) + QStringLiteral("/source.bin");
    writeFile(source, pseudoRandomBytes(3 << 20, 5));
    const QString target = tmp->filePath(QStringLiteral("target.bin"));

    bool copied = true;
    QString error;
    {
        // As when the disk fills up half way.
        FileSizeLimit limit(1 << 20);
        // The source has 3,145,728 bytes and the limit is 1,048,576, so the copy starts well and
        // fails on the way. The result is carried out of the block so that the limit is lifted
        // before the checks run.
        copied = copyFile(source, target, &error);
    }
    QVERIFY(!copied);
    QVERIFY(!error.isEmpty());
    // A partly written target must have been removed, not just reported.
    QVERIFY(!entryExists(target));
}

QTEST_GUILESS_MAIN(TestFileCopy)
#include "tst_filecopy.moc"

/*
 * Turns a directory tree into one published version: plain or packed files under a group
 * directory, an ini list of their checksums and sizes, and optionally deltas, an index of them and
 * a signature. publish() runs the steps in a fixed order, with arguments, scan and plan checked
 * before anything goes into the staging directory, which is moved to its final name last. The
 * entries are the shared state: planned from the scan, completed by the worker threads in
 * writeFiles(), then read for the deltas, list, record and summary. Previous lists supply files to
 * reuse, delta bases and paths to delete. Fatal problems collect in failures, remarks in notes.
 */
#include "tools/productpublisher.h"

#include "core/productlistformat.h"

#include "core/applicationfiles.h"
#include "core/filedescriptor.h"
#include "core/minisignpublickey.h"
#include "core/productfilelist.h"
#include "core/productlistverifier.h"
#include "tools/deltamaker.h"
#include "tools/filepacker.h"
#include "tools/minisignsecretkey.h"
#include "tools/productlistwriter.h"
#include "tools/producttree.h"
#include "tools/publishprogress.h"
#include "tools/stagingdirectory.h"
#include "transfer/filecopy.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Mirrors must be able to read what is published, whatever the source's modes.
constexpr QFile::Permissions publishedFilePermissions =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

// Counted from the end of the last sync, not its start, so a slow disk still gets this pause
// between two syncs. The byte threshold below must be reached as well.
constexpr qint64 syncEveryMs = 300;
// Less written than this since the last sync is left to the final one: a
// sync in the middle of a run of links only holds the links up.
constexpr qint64 syncAfterBytes = 32 << 20;

// These names become path components and ini names. The pattern needs at least one character, so
// an empty name fails; "." and ".." would match it and are excluded separately.
bool isPlainName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return name != QLatin1String(".") && name != QLatin1String("..") &&
           allowed.match(name).hasMatch();
}

// Compares text only, so both paths must be absolute and already cleaned or canonical. The added
// slash keeps "/srv/tree2" from counting as inside "/srv/tree"; a directory counts as inside
// itself.
bool isInside(const QString &path, const QString &directory)
{
    return path == directory || path.startsWith(directory + QLatin1Char('/'));
}

// syncfs() flushes the whole file system that holds the directory, not just its entries, so one
// call covers each file written below it.
bool syncDirectory(const QString &path)
{
    const FileDescriptor directory(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.isValid() && ::syncfs(directory.get()) == 0;
}

// Joins the two fields that describe one form of a file: checksum "C" and size 120 give "C::120".
// A packed entry uses this twice, for the packed and for the unpacked form.
QString plainValue(const QString &checksum, qint64 size)
{
    return checksum + ProductListFormat::fieldSeparator + QString::number(size);
}

} // namespace

ProductPublisher::ProductPublisher(const Options &options) : options(options) {}

// Returns false so that a caller can write "return fail(...)". Checks that want to report several
// problems at once ignore the result and test failures afterwards.
bool ProductPublisher::fail(const QString &text)
{
    failures.append(text);
    return false;
}

bool ProductPublisher::publish()
{
    failures.clear();
    if (!checkArguments())
        return false;

    // The previous lists are read while the tree is scanned: neither needs the other.
    ProductTree tree;
    // Written by the scanner thread and read only after join(), which orders the two accesses
    // without a lock. The same holds for tree.
    bool scanned = false;
    std::thread scanner([&] { scanned = tree.scan(treeRoot, options.jobs); });
    QStringList previousPaths;
    bool previousRead = true;
    for (const QString &iniPath : std::as_const(options.previousInis)) {
        // Leaves the loop rather than the method: destroying a std::thread that was not joined
        // ends the program, so each path has to reach the join below first.
        if (!(previousRead = readPrevious(iniPath, &previousPaths)))
            break;
    }
    scanner.join();
    if (!previousRead)
        return false;
    if (!scanned) {
        failures.append(QStringLiteral("refusing to publish %1:").arg(options.tree));
        for (const QString &problem : tree.problems())
            failures.append(QStringLiteral("  ") + problem);
        return false;
    }
    if (tree.files().isEmpty())
        return fail(QStringLiteral("refusing to publish %1: it holds no files").arg(options.tree));

    // From here the order of the entries is the order of tree.files(), and an entry's index
    // identifies it in the error maps and the delta jobs.
    entries.clear();
    for (const ProductTree::File &file : tree.files()) {
        Entry entry;
        entry.installedPath = file.relativePath;
        entry.sourceSize = file.size;
        entry.packed = shouldPack(file.relativePath, file.size);
        // The key is the path below the group directory: "data/a.txt" stays as it is when plain
        // and becomes "data/a.txt.gz" when packed. installedPath keeps the name without the suffix
        // in both cases.
        entry.key = entry.packed ? file.relativePath + QLatin1String(".gz") : file.relativePath;
        entries.append(entry);
    }
    // Name clashes are found here, before a staging directory exists, so a refused plan has
    // written no files.
    if (!planEntries())
        return false;

    // Lists what earlier versions installed and this one no longer has. Installed paths are
    // compared, not keys, so a file that was plain before and is packed now does not count as
    // gone.
    if (!options.previousInis.isEmpty()) {
        QSet<QString> current;
        current.reserve(entries.size());
        for (const Entry &entry : std::as_const(entries))
            current.insert(entry.installedPath);
        // A set, because several previous lists usually name the same file and it must appear
        // once: keys have to be unique within a group of the list.
        QSet<QString> gone;
        for (const QString &path : std::as_const(previousPaths)) {
            if (!current.contains(path))
                gone.insert(path);
        }
        // The set's iteration order is arbitrary; sorting makes the list and the notes the same
        // for the same input.
        QStringList goneSorted(gone.cbegin(), gone.cend());
        std::sort(goneSorted.begin(), goneSorted.end());
        deleted.clear();
        for (const QString &path : std::as_const(goneSorted)) {
            // The updater would refuse it anyway; a list that asked for it
            // would only look like it removes the updater's files.
            if (mayListDelete(path))
                deleted.append(path);
            else
                notes.append(QStringLiteral("leaving %1 out of the files to delete: the updater "
                                            "keeps its own file in every installation")
                                 .arg(path));
        }
    }

    noteOwnFiles();
    for (const QString &name : StagingDirectory::removeLeftovers(options.out))
        notes.append(QStringLiteral("removed %1/%2, left behind by an interrupted run")
                         .arg(options.out, name));

    // Under a name no updater asks for until it is complete; removed again on
    // every failure.
    StagingDirectory staging;
    QString error;
    if (!staging.create(options.out, &error))
        return fail(error);
    // The start of the run is the staging directory's change time, stamped by the file system
    // itself. It goes into the record along with the state of the sources, see recordOfEntries().
    struct stat created = {};
    if (::stat(QFile::encodeName(staging.path()).constData(), &created) != 0)
        return fail(QStringLiteral("cannot read %1").arg(staging.path()));
    started = created.st_ctim;

    const QString iniPath =
        staging.path() + QLatin1Char('/') + options.clientType + QLatin1String(".ini");
    DeltaBatch deltas(staging.path(), treeRoot, static_cast<int>(entries.size()), deltaBases);
    // Must come before the deltas, the record and the list: the checksums and published sizes they
    // use are only known once the files are written.
    if (!writeFiles(staging.path(), &deltas))
        return false;
    if (!writeDeltas(staging.path(), &deltas))
        return false;
    // The record's lines are made while the list is written and synced.
    PublishRecord record;
    // The task reads entries and writes record, so neither may be changed or, for record, read
    // before get(). On an early return the future's destructor waits for the task, and as it is
    // declared after record it is destroyed first, so the task never outlives what it refers to.
    std::future<QByteArray> recordLines = std::async(std::launch::async, [this, &record] {
        record = recordOfEntries();
        return record.filesText();
    });
    // The order matters: writing the list fills listText, which is what gets signed.
    if (!writeProductIni(iniPath) || !signProductIni(iniPath))
        return false;
    // Once for the whole version rather than per file.
    if (!syncDirectory(staging.path()))
        return fail(QStringLiteral("cannot flush %1 to disk").arg(staging.path()));
    QString note;
    // The step that makes the version visible. The flush before it ensures that the final name
    // does not appear while the data is still only in memory.
    if (!staging.moveTo(targetDirectory, &error, &note))
        return fail(error);
    if (!note.isEmpty())
        notes.append(note);
    // get() finishes before the call is entered, so record is complete when keepRecord() reads it.
    // The version is already in place by now, which is why a failure here is only a note.
    keepRecord(record, recordLines.get());
    return true;
}

// Checks the names first and reports all their problems together; the path checks after that stop
// at the first failure, as each relies on the one before. On success it leaves treeRoot and
// targetDirectory set and the output directory created.
bool ProductPublisher::checkArguments()
{
    bool ok = false;
    // Converting back and comparing catches other spellings: "042" parses as 42, whose text "42"
    // differs from the input. An empty or overflowing text fails through ok.
    const int number = options.version.toInt(&ok, 10);
    // The updater asks for the decimal text of its version number, so any
    // other spelling of the number would never be found.
    if (!ok || QString::number(number) != options.version)
        fail(QStringLiteral("version \"%1\" is not a decimal number in its plain form (like 42)")
                 .arg(options.version));
    if (!isPlainName(options.clientType))
        fail(QStringLiteral("client type \"%1\" may hold only letters, digits, \"_\", \"-\" and "
                            "\".\"")
                 .arg(options.clientType));
    // The group becomes a directory beside the product list and the delta files, so it must not
    // take any of their names, nor that of the list's section for deletions.
    if (!isPlainName(options.group))
        fail(QStringLiteral("group \"%1\" may hold only letters, digits, \"_\", \"-\" and \".\"")
                 .arg(options.group));
    else if (options.group == ProductListFormat::deleteGroup)
        fail(QStringLiteral("group \"delete\" is reserved for the files to delete"));
    else if (options.group == options.clientType + QLatin1String(".ini"))
        fail(QStringLiteral("group \"%1\" would collide with the product list's file name")
                 .arg(options.group));
    else if (options.group == QLatin1String("deltas") ||
             options.group == DeltaIndex::indexFileName(options.clientType))
        fail(QStringLiteral("group \"%1\" would collide with the deltas").arg(options.group));
    if (!failures.isEmpty())
        return false;

    const QFileInfo treeInfo(options.tree);
    if (!treeInfo.isDir())
        return fail(QStringLiteral("tree %1 is not a directory").arg(options.tree));
    // Resolves symbolic links, so that the prefix comparisons of isInside() below compare real
    // locations.
    treeRoot = treeInfo.canonicalFilePath();

    // Checked before anything is created, and again once the links are resolved.
    if (isInside(QDir::cleanPath(QFileInfo(options.out).absoluteFilePath()), treeRoot))
        return fail(QStringLiteral("the output directory %1 lies inside the tree %2")
                        .arg(options.out, options.tree));
    if (!QDir().mkpath(options.out))
        return fail(QStringLiteral("cannot create the output directory %1").arg(options.out));
    // canonicalFilePath() returns an empty string for a path that does not exist, so this has to
    // follow mkpath().
    const QString outRoot = QFileInfo(options.out).canonicalFilePath();
    if (isInside(outRoot, treeRoot))
        return fail(QStringLiteral("the output directory %1 lies inside the tree %2")
                        .arg(options.out, options.tree));
    targetDirectory = outRoot + QLatin1Char('/') + options.version;
    // The reverse nesting: with the tree at out/42/src and version 42, replacing the version would
    // replace the very source being published.
    if (isInside(treeRoot, targetDirectory))
        return fail(QStringLiteral("the tree %1 lies inside the version's output directory %2")
                        .arg(options.tree, targetDirectory));

    const QFileInfo target(targetDirectory);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too: such a
    // link still occupies the name.
    if ((target.exists() || target.isSymLink()) && !options.replace)
        return fail(QStringLiteral("%1 exists already; pass --replace to publish over it")
                        .arg(targetDirectory));
    if (target.exists() && !target.isDir())
        return fail(QStringLiteral("%1 exists and is not a directory").arg(targetDirectory));

    for (const QString &iniPath : std::as_const(options.previousInis)) {
        if (!QFileInfo(iniPath).isFile())
            return fail(QStringLiteral("previous product list %1 is not a file").arg(iniPath));
    }
    return true;
}

// Collects three things from one list: the installed paths, for finding deletions; the published
// files that can be reused; and the bases for deltas. It runs once per list in the order given,
// and the first list to name a path decides which file is offered for reuse.
bool ProductPublisher::readPrevious(const QString &iniPath, QStringList *installedPaths)
{
    // The record of the list, when it has one for exactly these bytes,
    // holds the same entries and the state of their sources: no need to
    // parse the list.
    PublishRecord record;
    const bool recorded = record.read(iniPath, options.jobs);
    ProductFileList previous;
    if (!recorded && !previous.initializeByProductIni(iniPath))
        return fail(QStringLiteral("cannot read the previous product list %1").arg(iniPath));
    const QString base = QFileInfo(iniPath).absolutePath() + QLatin1Char('/');
    // Deltas are named after the version they start from: the list's directory.
    const QString version = QFileInfo(iniPath).absoluteDir().dirName();
    bool decimal = false;
    // toUInt() sets decimal while the comparison is evaluated, so decimal has to be tested after
    // it. "40" passes, "040" and "latest" do not. The version being published is left out, and so
    // is one that an earlier list already covered.
    const bool offersDeltas = options.deltas && version != options.version &&
                              QString::number(version.toUInt(&decimal, 10)) == version && decimal &&
                              !deltaVersions.contains(version);
    // Only a directory name that is no plain number earns a note. The other two reasons, the same
    // version again and a list for a version already covered, are skipped silently.
    if (options.deltas && !offersDeltas && !deltaVersions.contains(version) &&
        version != options.version)
        notes.append(QStringLiteral("no deltas from %1: its directory is not named after a "
                                    "version number")
                         .arg(iniPath));
    if (offersDeltas)
        deltaVersions.append(version);
    const int count = recorded ? static_cast<int>(record.files.size()) : previous.getSize();
    // Sized once: growing tables of 100,000 paths rehash them again and again.
    installedPaths->reserve(installedPaths->size() + count);
    previousFiles.reserve(previousFiles.size() + count);
    if (offersDeltas)
        deltaBases.reserve(deltaBases.size() + count);
    for (int i = 0; i < count; ++i) {
        // Filled the same way from either source, so the rest of the loop need not know whether a
        // record or the list was read. Only a packed entry gets the unpacked fields.
        ProductFileEntry entry;
        if (recorded) {
            const PublishRecord::File &file = record.files.at(i);
            entry.directory = record.group;
            entry.checksum = file.checksum;
            entry.fileSize = static_cast<unsigned long long>(file.size);
            entry.fileName = file.installedPath;
            if (file.packed) {
                entry.fileName += QLatin1String(".gz");
                entry.unpackedFileName = file.installedPath;
                entry.unpackedChecksum = file.contentChecksum;
                entry.unpackedSize = static_cast<unsigned long long>(file.contentSize);
            }
        } else {
            previous.get(i, &entry);
        }
        const QString installed = entry.isPacked() ? entry.unpackedFileName : entry.fileName;
        // Added before the path checks below, so an entry that is skipped there still counts as
        // installed by the earlier version.
        installedPaths->append(installed);
        // The names are joined to a path on this disk next, so an entry whose directory has a
        // slash, or with an unconfined name, is neither reused nor taken as a delta base.
        if (entry.directory.contains(QLatin1Char('/')) ||
            ProductTree::isUnconfined(entry.fileName) || ProductTree::isUnconfined(installed))
            continue;
        const QString publishedPath = base + entry.directory + QLatin1Char('/') + entry.fileName;
        // The subscript creates an empty list for a path seen for the first time. The pointer is
        // used only within this pass, before another insertion could move the values.
        QVector<DeltaBatch::Base> *bases = offersDeltas ? &deltaBases[installed] : nullptr;
        // One base per version and path, even if a list names the path twice. Looking at the last
        // base is enough, because bases of one version are added during a single call.
        if (bases && (bases->isEmpty() || bases->constLast().version != version)) {
            DeltaBatch::Base deltaBase;
            deltaBase.version = version;
            deltaBase.publishedPath = publishedPath;
            deltaBase.packed = entry.isPacked();
            // Deltas work on contents, so for a packed file the checksum and size of the unpacked
            // form are used, while publishedPath still names the packed file.
            deltaBase.contentChecksum = deltaBase.packed ? entry.unpackedChecksum : entry.checksum;
            deltaBase.contentSize =
                static_cast<qint64>(deltaBase.packed ? entry.unpackedSize : entry.fileSize);
            bases->append(deltaBase);
        }
        // A single subscript both looks up and inserts. If the table did not grow, the path was
        // known already and the earlier list's file is kept; otherwise the new, empty value is
        // filled in below.
        const qsizetype known = previousFiles.size();
        SourceFilePublisher::Previous &offered = previousFiles[installed];
        if (previousFiles.size() == known)
            continue;
        offered.publishedPath = publishedPath;
        offered.packed = entry.isPacked();
        offered.checksum = entry.checksum;
        offered.size = static_cast<qint64>(entry.fileSize);
        offered.contentChecksum = offered.packed ? entry.unpackedChecksum : entry.checksum;
        offered.contentSize =
            static_cast<qint64>(offered.packed ? entry.unpackedSize : entry.fileSize);
        // Only a record knows the state of the source file. Without one, or when the record does
        // not trust the entry, untouched keeps its default.
        if (recorded && record.isTrusted(record.files.at(i)))
            offered.untouched = record.files.at(i).source;
    }
    return true;
}

// Runs on another thread while the list is written, so it only reads members. It needs the entries
// as writeFiles() left them, with the sizes and checksums of what was really read.
PublishRecord ProductPublisher::recordOfEntries() const
{
    PublishRecord record;
    record.group = options.group;
    record.started = started;
    record.files.reserve(entries.size());
    for (const Entry &entry : std::as_const(entries)) {
        PublishRecord::File file;
        file.installedPath = entry.installedPath;
        file.packed = entry.packed;
        file.checksum = entry.checksum;
        file.size = entry.fileSize;
        file.contentChecksum = entry.packed ? entry.unpackedChecksum : entry.checksum;
        file.contentSize = entry.sourceSize;
        file.source = entry.source;
        record.files.append(file);
    }
    return record;
}

// The path is built from targetDirectory because the list has left the staging directory by now.
// Losing the record costs the next run time, not correctness, so the error becomes a note.
void ProductPublisher::keepRecord(const PublishRecord &record, const QByteArray &lines)
{
    QString error;
    const QString iniPath =
        targetDirectory + QLatin1Char('/') + options.clientType + QLatin1String(".ini");
    if (!record.write(iniPath, listText, lines, &error))
        notes.append(QStringLiteral("%1; the next version reads every file again").arg(error));
}

// Gives warnings only: the files are published all the same.
void ProductPublisher::noteOwnFiles()
{
    // Only at the top of the installation are these the updater's.
    for (const Entry &entry : std::as_const(entries)) {
        const QString &path = entry.installedPath;
        if (getOwnStateFileNames().contains(path, Qt::CaseSensitive))
            notes.append(QStringLiteral("warning: %1 is the updater's own file; no installation "
                                        "takes it from a product list")
                             .arg(path));
        else if (path == QLatin1String("mirrors.ini"))
            notes.append(QStringLiteral("warning: %1 is the updater's own file; installations "
                                        "take it only from a signed product list")
                             .arg(path));
        else if (path == QLatin1String("update"))
            notes.append(QStringLiteral("warning: %1 is the updater itself; every installation "
                                        "replaces its running updater with it")
                             .arg(path));
    }
}

// Either rule is enough. A negative packMinSize turns the size rule off, while 0 packs every file,
// empty ones included. Suffixes are compared case-sensitively, so ".txt" does not match "A.TXT".
bool ProductPublisher::shouldPack(const QString &relativePath, qint64 size) const
{
    if (options.packMinSize >= 0 && size >= options.packMinSize)
        return true;
    for (const QString &suffix : options.packSuffixes) {
        if (relativePath.endsWith(suffix))
            return true;
    }
    return false;
}

// Finds names that cannot exist side by side on a mirror, and gathers all of them before refusing.
// Example: "a" packed is published as "a.gz", which clashes with a plain file "a.gz" in the tree.
bool ProductPublisher::planEntries()
{
    QHash<QString, QString> byKey; // published key -> installed path
    byKey.reserve(entries.size());
    for (const Entry &entry : std::as_const(entries)) {
        // The installed path of a packed file is the last field of its value in the list, so a
        // separator in it would split into further fields. A plain file's path appears only as the
        // key.
        if (entry.packed && entry.installedPath.contains(ProductListFormat::fieldSeparator))
            fail(QStringLiteral("%1: a packed file's name must not hold \"::\", the product "
                                "list's field separator")
                     .arg(entry.installedPath));
        const auto other = byKey.constFind(entry.key);
        if (other != byKey.constEnd())
            fail(QStringLiteral("%1: published as %2, which %3 is published as too")
                     .arg(entry.installedPath, entry.key, other.value()));
        else
            byKey.insert(entry.key, entry.installedPath);
    }
    // Packing renames files; a packed name must not also be needed as a
    // directory on the mirror.
    // The same directories for every file in them: a directory found free
    // is not looked up again for the next entry in it.
    QStringView freeDirectory;
    // Example: "data" packed is published as the file "data.gz", and the tree also holds
    // "data.gz/x". The second entry's parent "data.gz" is found in byKey and reported.
    for (const Entry &entry : std::as_const(entries)) {
        const QStringView directory = QStringView(entry.key).left(
            std::max<qsizetype>(entry.key.lastIndexOf(QLatin1Char('/')), 0));
        // A null view means that no directory is known to be free. The directory of a top-level
        // key is empty but not null, so it is remembered like any other.
        if (!freeDirectory.isNull() && directory == freeDirectory)
            continue;
        const qsizetype failed = failures.size();
        QString prefix = entry.key;
        // Cuts off one component per pass, so "a/b/c" looks up "a/b" and then "a". A key without a
        // slash has no parents to look up.
        for (qsizetype slash; (slash = prefix.lastIndexOf(QLatin1Char('/'))) > 0;) {
            prefix.truncate(slash);
            const auto other = byKey.constFind(prefix);
            if (other != byKey.constEnd())
                fail(QStringLiteral("%1: published as the file %2, which %3 needs as a directory")
                         .arg(other.value(), prefix, entry.installedPath));
        }
        // Remembered only if no clash was found, so that each entry below a clashing directory is
        // reported. The view points into the entry's key, which stays unchanged during the loop.
        freeDirectory = failures.size() == failed ? directory : QStringView();
    }
    if (!failures.isEmpty()) {
        failures.prepend(QStringLiteral("refusing to publish %1:").arg(options.tree));
        return false;
    }
    return true;
}

// Valid only once writeFiles() has completed this entry, since the checksum and both sizes come
// from there. The checksum is that of the content, so packing does not change it.
DeltaBatch::Target ProductPublisher::deltaTarget(int i) const
{
    const Entry &entry = entries.at(i);
    return {entry.installedPath, entry.packed ? entry.unpackedChecksum : entry.checksum,
            entry.sourceSize, entry.fileSize};
}

// Makes the directories, splits the entries into units, lets a pool of threads publish them, and
// meanwhile uses this thread for progress and early syncs. Any error stops the handing out of work
// and fails the whole version.
bool ProductPublisher::writeFiles(const QString &staging, DeltaBatch *deltas)
{
    qint64 totalBytes = 0;
    for (const Entry &entry : std::as_const(entries))
        totalBytes += entry.sourceSize;
    // The total comes from the sizes found by the scan; the workers later replace each entry's
    // size by what they read.
    PublishProgress progress(options.progress, entries.size(), totalBytes);

    // The directories first, so that the workers only make files.
    const QString groupRoot = staging + QLatin1Char('/') + options.group;
    // The entries come a directory at a time: a plain mkdir for each, and
    // the toolkit's mkpath only where that fails (a parent still missing).
    if (!QDir().mkpath(groupRoot))
        return fail(QStringLiteral("cannot create the directory %1").arg(groupRoot));
    QSet<QString> made;
    QStringView lastDirectory;
    for (const Entry &entry : std::as_const(entries)) {
        const qsizetype slash = entry.key.lastIndexOf(QLatin1Char('/'));
        const QStringView relative = QStringView(entry.key).left(std::max<qsizetype>(slash, 0));
        // Top-level files go straight into groupRoot, which exists already. Neighbours in the same
        // directory are skipped by this cheap comparison, before a path is built for the set.
        if (relative.isEmpty() || relative == lastDirectory)
            continue;
        lastDirectory = relative;
        const QString directory = groupRoot + QLatin1Char('/') + relative.toString();
        if (made.contains(directory))
            continue;
        // mkdir() also fails if the directory exists, for instance when mkpath() made it as a
        // parent; mkpath() then succeeds, so only a real failure ends the run.
        if (::mkdir(QFile::encodeName(directory).constData(), 0777) != 0 &&
            !QDir().mkpath(directory))
            return fail(QStringLiteral("cannot create the directory %1").arg(directory));
        made.insert(directory);
    }

    // Work goes out a directory at a time (in runs of at most unitFiles files
    // or unitBytes bytes), as creating files in one directory from many
    // threads mostly waits on its lock; the largest first, so that no large
    // file starts last.
    constexpr int unitFiles = 128;
    constexpr qint64 unitBytes = 4 << 20;
    // A half-open range of entries, begin up to but not including end, with the sum of their
    // source sizes.
    struct Unit {
        int begin;
        int end;
        qint64 bytes;
    };
    std::vector<Unit> units;
    QString unitDirectory;
    for (int i = 0; i < entries.size(); ++i) {
        const QString directory = QFileInfo(entries.at(i).key).path();
        // The limits are tested before a file is added, so the last file can carry a unit past
        // unitBytes: at 3 MiB a 10 MiB file still joins, giving 13 MiB, and the next file starts a
        // new unit.
        if (units.empty() || directory != unitDirectory ||
            units.back().end - units.back().begin >= unitFiles || units.back().bytes >= unitBytes)
            units.push_back({i, i, 0});
        units.back().end = i + 1;
        units.back().bytes += entries.at(i).sourceSize;
        unitDirectory = directory;
    }
    // Stable, so units of equal size keep the order of the tree.
    std::stable_sort(units.begin(), units.end(),
                     [](const Unit &a, const Unit &b) { return a.bytes > b.bytes; });

    std::atomic<int> next = 0;
    std::atomic<int> doneFiles = 0;
    std::atomic<qint64> doneBytes = 0;
    // Of doneBytes, those of files taken from a previous version: the rest,
    // counted as it is read, is what is being written.
    std::atomic<qint64> reusedBytes = 0;
    // Set on the first error. Workers look at it between files, so a file already being written is
    // finished, and several errors may still be collected.
    std::atomic<bool> stop = false;
    // Guards errors and running. The counters above are atomic and need no lock.
    std::mutex lock;
    std::condition_variable finished;
    QMap<int, QString> errors; // by entry, so that the report does not depend on timing
    const int unitCount = static_cast<int>(units.size());
    // No more threads than units, and at least one even if jobs is zero or negative.
    const int workers = std::max(1, std::min<int>(options.jobs, unitCount));
    // Set to the full count before any thread starts; counting up in the threads would let the
    // waiting loop see zero and leave too early.
    int running = workers;

    // Detached here, once: the workers write their own entries only.
    Entry *const entryAt = entries.data();
    // Each index lies in exactly one unit and each unit goes to one worker, so the entry is
    // written without a lock. previousFiles is only read while the pool runs.
    const auto publishEntry = [&](int i) {
        Entry &entry = entryAt[i];
        const auto offered = previousFiles.constFind(entry.installedPath);
        SourceFilePublisher::Result result;
        const QString error = SourceFilePublisher::publish(
            treeRoot + QLatin1Char('/') + entry.installedPath,
            groupRoot + QLatin1Char('/') + entry.key, entry.packed,
            offered == previousFiles.constEnd() ? nullptr : &offered.value(), &result, &doneBytes);
        if (!error.isEmpty()) {
            const std::lock_guard<std::mutex> guard(lock);
            errors.insert(i, error);
            stop = true;
            return;
        }
        // The size really read replaces the scanned one, so that the list, the deltas and the
        // summary describe the same bytes even if the source changed after the scan.
        entry.sourceSize = result.digests.contentSize;
        entry.checksum = result.digests.checksum;
        entry.fileSize = result.digests.size;
        if (entry.packed) {
            entry.unpackedChecksum = result.digests.contentChecksum;
            entry.unpackedSize = result.digests.contentSize;
        }
        entry.reused = result.reused;
        entry.source = result.source;
        ++doneFiles;
        if (result.reused)
            reusedBytes += entry.sourceSize;
        // Its deltas at once, while the source is still in the cache and
        // beside the work on other files.
        if (deltas->isEarly(entry.installedPath)) {
            // Has to follow the assignments above, because deltaTarget() reads the checksum and
            // sizes from the entry. The remaining entries are deferred to writeDeltas().
            const QString deltaError = deltas->makeNow(i, deltaTarget(i));
            if (!deltaError.isEmpty()) {
                const std::lock_guard<std::mutex> guard(lock);
                errors.insert(i, deltaError);
                stop = true;
            }
        }
    };
    const auto work = [&] {
        // next++ hands each unit to exactly one worker. stop is tested first, so after an error no
        // further unit is claimed.
        for (int unit; !stop && (unit = next++) < unitCount;) {
            for (int i = units[unit].begin; !stop && i < units[unit].end; ++i)
                publishEntry(i);
        }
        // Counted down under the lock, so that the waiting thread cannot miss the change between
        // its test of running and its wait.
        const std::lock_guard<std::mutex> guard(lock);
        --running;
        finished.notify_all();
    };

    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (int i = 0; i < workers; ++i)
        pool.emplace_back(work);
    {
        // The data goes to disk while the work goes on, so that the sync
        // before the version is moved into place has little left to do.
        const FileDescriptor stagingFd(
            ::open(QFile::encodeName(staging).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        QElapsedTimer sinceSync;
        sinceSync.start();
        qint64 syncedBytes = 0;
        // Held for the loop except while waiting and while syncing, which is when workers can
        // store an error or sign off.
        std::unique_lock<std::mutex> guard(lock);
        while (running > 0) {
            // Wakes when a worker ends or after 100 ms. Early wakeups do no harm, as the loop
            // tests running itself and the rest is just a refresh.
            finished.wait_for(guard, std::chrono::milliseconds(100));
            progress.update(doneFiles, doneBytes);
            const qint64 writtenBytes = doneBytes - reusedBytes;
            // Example: 300 ms after the last sync, 20 MiB of new data are left alone, while 40 MiB
            // exceed the 32 MiB threshold and are synced. An invalid descriptor just means no
            // early syncs; the final one is still made.
            if (stagingFd.isValid() && sinceSync.elapsed() >= syncEveryMs &&
                writtenBytes - syncedBytes >= syncAfterBytes) {
                // Taken before the sync, so bytes written while it runs count towards the next
                // one.
                syncedBytes = writtenBytes;
                // A sync can take long, and workers need the lock to report an error or to finish.
                guard.unlock();
                ::syncfs(stagingFd.get());
                guard.lock();
                sinceSync.restart();
            }
        }
    }
    // running is zero by now, but the threads may still be leaving work(). Once they are joined,
    // errors can be read without the lock.
    for (std::thread &thread : pool)
        thread.join();
    progress.finish();

    if (!errors.isEmpty()) {
        failures.append(QStringLiteral("refusing to publish %1:").arg(options.tree));
        for (const QString &error : std::as_const(errors))
            failures.append(QStringLiteral("  ") + error);
        return false;
    }
    return true;
}

// Finishes the deltas that the workers did not make and writes the index. Must follow
// writeFiles(), as the deferred targets need the checksums found there.
bool ProductPublisher::writeDeltas(const QString &staging, DeltaBatch *deltas)
{
    for (int i = 0; i < entries.size(); ++i) {
        if (!deltas->isEarly(entries.at(i).installedPath))
            deltas->defer(i, deltaTarget(i));
    }
    QMap<int, QString> errors; // by entry, so that the report does not depend on timing
    if (!deltas->finish(options.jobs, &notes, &errors)) {
        failures.append(QStringLiteral("refusing to publish %1:").arg(options.tree));
        for (const QString &error : std::as_const(errors))
            failures.append(QStringLiteral("  ") + error);
        return false;
    }

    // A skipped delta is a note and not an error: the full file is published in any case. Only the
    // jobs that really made a delta reach the index.
    for (const DeltaBatch::Job *job : deltas->jobs()) {
        if (!job->result.skipped.isEmpty())
            notes.append(QStringLiteral("no delta for %1 from %2: %3")
                             .arg(job->delta.path, job->work.oldPublished, job->result.skipped));
        if (!job->result.made)
            continue;
        // A copy of the planned delta, completed with the size, checksum and window that are known
        // only once it was made.
        DeltaIndex::Delta delta = job->delta;
        delta.size = job->result.size;
        delta.md5 = job->result.md5;
        delta.window = job->result.window;
        if (!deltaIndex.add(delta))
            return fail(
                QStringLiteral("%1: its delta does not fit the delta index").arg(delta.path));
        // Counted per entry for the summary; one file can have several deltas, one for each
        // earlier version.
        Entry &entry = entries[job->entry];
        ++entry.deltas;
        entry.deltaBytes += delta.size;
    }
    // Without any delta no index file is written at all.
    if (deltaIndex.deltas().isEmpty())
        return true;
    const QString indexPath =
        staging + QLatin1Char('/') + DeltaIndex::indexFileName(options.clientType);
    QString error;
    if (!deltaIndex.write(indexPath, &error))
        return fail(error);
    QFile::setPermissions(indexPath, publishedFilePermissions);
    // Read back the way an updater will, caps and all.
    DeltaIndex readBack;
    // A reader that skips an entry may still report success, so the skipped count and the number
    // of deltas are compared as well.
    if (!readBack.read(indexPath, &error) || readBack.skipped() != 0 ||
        readBack.deltas().size() != deltaIndex.deltas().size())
        return fail(QStringLiteral("the delta index %1 does not read back").arg(indexPath));
    return true;
}

// Builds the list in memory, writes it and compares it with what the disk returns. Afterwards
// listText holds the exact bytes that signProductIni() signs and keepRecord() passes on.
bool ProductPublisher::writeProductIni(const QString &iniPath)
{
    ProductListWriter writer;
    QVector<ProductListWriter::Item> files;
    files.reserve(entries.size());
    for (const Entry &entry : std::as_const(entries)) {
        // A plain file gives "a.txt" the value "C::120". A packed one gives "a.txt.gz" the value
        // "P::40::C::120::a.txt": packed checksum and size, the same for the content, then the
        // name to install.
        QString value = plainValue(entry.checksum, entry.fileSize);
        if (entry.packed)
            value += ProductListFormat::fieldSeparator +
                     plainValue(entry.unpackedChecksum, entry.unpackedSize) +
                     ProductListFormat::fieldSeparator + entry.installedPath;
        files.append({entry.key, value});
    }
    writer.addGroup(options.group, files);
    QVector<ProductListWriter::Item> gone;
    // Only the key matters for a deletion, so the value stays empty.
    for (const QString &path : std::as_const(deleted))
        gone.append({path, QString()});
    writer.addGroup(ProductListFormat::deleteGroup, gone);
    QString problem;
    if (!writer.isWritable(&problem))
        return fail(QStringLiteral("refusing to publish %1: %2").arg(options.tree, problem));
    listText = writer.text(options.jobs);

    const QByteArray name = QFile::encodeName(iniPath);
    {
        // O_EXCL makes the call fail if the name exists, even as a link, so the list is never
        // written over or through something else.
        FileDescriptor out(
            ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // The result of close() counts too, because some file systems report a failed write only
        // then.
        if (!out.isValid() || !writeAll(out.get(), listText.constData(), listText.size()) ||
            !out.close())
            return fail(QStringLiteral("cannot write %1").arg(iniPath));
    }
    // The mode given to open() is reduced by the umask, so the permissions are set again
    // explicitly.
    QFile::setPermissions(iniPath, publishedFilePermissions);
    // What the file system gives back is what gets signed and served; the
    // text itself is the one QSettings would write (see ProductListWriter).
    QFile back(iniPath);
    if (!back.open(QIODevice::ReadOnly) || back.readAll() != listText)
        return fail(QStringLiteral("the product list %1 does not read back").arg(iniPath));
    return true;
}

// Needs listText from writeProductIni(). Without a key this succeeds and the version stays
// unsigned.
bool ProductPublisher::signProductIni(const QString &iniPath)
{
    if (!options.signingKey)
        return true;
    // A minisign signature also covers its trusted comment, so the version, client type and expiry
    // given here cannot be changed without breaking it.
    const QByteArray trustedComment = ProductListVerifier::trustedComment(
        options.version, options.clientType, options.signatureExpires);
    // The bytes written and read back unchanged.
    const MinisignSignature signature = options.signingKey->sign(listText, trustedComment);

    QFile out(iniPath + QLatin1String(".minisig"));
    const QByteArray text = signature.toFile(QByteArrayLiteral("signature from kvl-publish"));
    // NewOnly refuses an existing file. flush() brings out write errors that would otherwise stay
    // hidden in QFile's buffer until close(), which returns nothing.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(text) != text.size() ||
        !out.flush())
        return fail(QStringLiteral("cannot write %1").arg(out.fileName()));
    out.close();
    QFile::setPermissions(out.fileName(), publishedFilePermissions);
    return true;
}

// Meant for after a successful publish(): it adds up what the run stored in the entries. The sizes
// on the "files" line are those of the sources, the "published" and "reused" ones those of the
// files on the mirror.
QString ProductPublisher::summary() const
{
    qint64 bytes = 0;
    qint64 published = 0;
    int packed = 0;
    int reused = 0;
    qint64 reusedBytes = 0;
    qint64 packedFrom = 0;
    qint64 packedTo = 0;
    for (const Entry &entry : entries) {
        bytes += entry.sourceSize;
        published += entry.fileSize;
        if (entry.reused) {
            ++reused;
            reusedBytes += entry.fileSize;
        }
        if (entry.packed) {
            ++packed;
            packedFrom += entry.unpackedSize;
            packedTo += entry.fileSize;
        }
    }
    QString text;
    text += QStringLiteral("Published %1 version %2 in %3\n")
                .arg(options.clientType, options.version, targetDirectory);
    text += QStringLiteral("  files:     %1 (%2 bytes)\n").arg(entries.size()).arg(bytes);
    text += QStringLiteral("  packed:    %1 files, %2 bytes packed to %3 bytes\n")
                .arg(packed)
                .arg(packedFrom)
                .arg(packedTo);
    text += QStringLiteral("  published: %1 bytes\n").arg(published);
    if (!options.previousInis.isEmpty()) {
        text += QStringLiteral("  to delete: %1 files\n").arg(deleted.size());
        text += QStringLiteral("  reused:    %1 files (%2 bytes) as published before\n")
                    .arg(reused)
                    .arg(reusedBytes);
    }
    // Compares the deltas with the full downloads they stand in for. The full file counts once per
    // delta: two deltas for a file published with 1000 bytes add 2000 to fullBytes.
    if (!options.previousInis.isEmpty() && options.deltas) {
        int deltas = 0;
        qint64 deltaBytes = 0;
        qint64 fullBytes = 0;
        for (const Entry &entry : entries) {
            deltas += entry.deltas;
            deltaBytes += entry.deltaBytes;
            fullBytes += entry.deltas * entry.fileSize;
        }
        text += QStringLiteral("  deltas:    %1 files, %2 bytes instead of %3 bytes\n")
                    .arg(deltas)
                    .arg(deltaBytes)
                    .arg(fullBytes);
    }
    if (!options.signingKey)
        text += QStringLiteral("  signed:    no (unsigned; --sign-key signs the list)\n");
    else if (options.signatureExpires.isValid())
        text += QStringLiteral("  signed:    key %1, expires %2\n")
                    .arg(MinisignPublicKey::keyIdText(options.signingKey->keyId()),
                         ProductListVerifier::dateText(options.signatureExpires));
    else
        text += QStringLiteral("  signed:    key %1\n")
                    .arg(MinisignPublicKey::keyIdText(options.signingKey->keyId()));
    return text;
}

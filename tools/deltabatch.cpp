/*
 * Turns the earlier contents known for each published path into delta jobs and runs them, some at
 * once and some at the end. jobsFor() builds an entry's jobs; makeNow() runs them on the calling
 * thread, while defer() only stores them for the pool that finish() starts. Each entry owns one
 * slot of byEntry, sized in the constructor, so threads working on different entries never share a
 * slot. finish() reads all slots without a lock, so every makeNow() and defer() must have returned
 * before it.
 */
#include "tools/deltabatch.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{

const QString zstdSuffix = QStringLiteral(".zst/");

} // namespace

DeltaBatch::DeltaBatch(const QString &staging, const QString &treeRoot, int entries,
                       const QHash<QString, QVector<Base>> &bases)
    : staging(staging), treeRoot(treeRoot), bases(bases), byEntry(entries)
{
    // The delta of "a" is deltas/V/a.zst, which the delta of "a.zst/b"
    // needs as a directory; only names with ".zst/" in them can be such.
    for (auto it = bases.cbegin(); it != bases.cend(); ++it) {
        const QString &path = it.key();
        // Each occurrence counts, not just the first: the key "a.zst/b.zst/c" blocks both "a" and
        // "a.zst/b".
        for (qsizetype at = path.indexOf(zstdSuffix); at > 0; at = path.indexOf(zstdSuffix, at + 1))
            blocked.insert(path.left(at));
    }
}

// Reads only a set that is complete once the constructor returns, so threads may ask at the same
// time.
bool DeltaBatch::isEarly(const QString &installedPath) const
{
    return !blocked.contains(installedPath);
}

std::vector<DeltaBatch::Job> DeltaBatch::jobsFor(int entry, const Target &target) const
{
    std::vector<Job> jobs;
    const auto found = bases.constFind(target.installedPath);
    if (found == bases.constEnd())
        return jobs;
    for (const Base &base : found.value()) {
        if (base.contentChecksum == target.content)
            continue;
        // Only the published bytes themselves: what a previous list merely
        // claims is no base.
        const QFileInfo old(base.publishedPath);
        if (!old.isFile() || old.isSymLink())
            continue;
        Job job;
        job.entry = entry;
        job.delta.path = target.installedPath;
        // Lower case, because DeltaMaker compares it with a digest it prints in lower-case hex.
        job.delta.base = base.contentChecksum.toLower();
        job.delta.file = DeltaIndex::deltaFileName(base.version, target.installedPath);
        job.delta.target = target.content;
        job.delta.targetSize = target.contentSize;
        job.work.oldPublished = base.publishedPath;
        job.work.oldPacked = base.packed;
        job.work.base = job.delta.base;
        job.work.baseSize = base.contentSize;
        job.work.source = treeRoot + QLatin1Char('/') + target.installedPath;
        job.work.target = target.content;
        job.work.targetSize = target.contentSize;
        // Measured against the published size, which is the gzip size for a packed file: 1001
        // published bytes allow a delta of 500.
        job.work.limit = target.publishedSize / 2;
        job.work.output = staging + QLatin1Char('/') + job.delta.file;
        jobs.push_back(job);
    }
    return jobs;
}

QString DeltaBatch::make(Job *job)
{
    const QString directory = QFileInfo(job->work.output).path();
    {
        // The lock covers the lookup and mkpath() together; a directory is remembered only once it
        // exists. The slow compression below runs outside the lock, so workers do not wait for
        // each other's deltas.
        const std::lock_guard<std::mutex> guard(lock);
        if (!directories.contains(directory)) {
            if (!QDir().mkpath(directory))
                return QStringLiteral("cannot create the directory %1").arg(directory);
            directories.insert(directory);
        }
    }
    return DeltaMaker::make(job->work, &job->result);
}

QString DeltaBatch::makeNow(int entry, const Target &target)
{
    std::vector<Job> &jobs = byEntry[entry];
    jobs = jobsFor(entry, target);
    for (Job &job : jobs) {
        const QString error = make(&job);
        // The entry's remaining jobs stay in the slot with result.made false.
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

void DeltaBatch::defer(int entry, const Target &target)
{
    // The list of deferred entries is shared and not locked, so calls of defer() must not overlap.
    byEntry[entry] = jobsFor(entry, target);
    if (!byEntry[entry].empty())
        deferred.push_back(entry);
}

bool DeltaBatch::finish(int jobs, QStringList *notes, QMap<int, QString> *errors)
{
    if (deferred.empty())
        return true;
    // "a" and "a.zst/b" would need deltas/N/a.zst as a file and a directory.
    QSet<QString> needed;
    // Looks at every entry, also those made early, since their files occupy directories too.
    // "deltas/1/a.zst/b.zst" adds "deltas/1/a.zst", "deltas/1" and "deltas".
    for (const std::vector<Job> &entryJobs : byEntry) {
        for (const Job &job : entryJobs) {
            QString prefix = job.delta.file;
            for (qsizetype slash; (slash = prefix.lastIndexOf(QLatin1Char('/'))) > 0;) {
                prefix.truncate(slash);
                needed.insert(prefix);
            }
        }
    }
    std::vector<Job *> work;
    for (const int entry : deferred) {
        std::vector<Job> &entryJobs = byEntry[entry];
        for (const Job &job : entryJobs) {
            if (needed.contains(job.delta.file))
                notes->append(QStringLiteral("no delta for %1: %2 is a directory of other deltas")
                                  .arg(job.delta.path, job.delta.file));
        }
        // Has to come before the pointers are taken below, because erasing moves the jobs that
        // follow.
        entryJobs.erase(
            std::remove_if(entryJobs.begin(), entryJobs.end(),
                           [&needed](const Job &job) { return needed.contains(job.delta.file); }),
            entryJobs.end());
        for (Job &job : entryJobs)
            work.push_back(&job);
    }
    // The largest first, so that no large delta starts last.
    std::stable_sort(work.begin(), work.end(), [](const Job *a, const Job *b) {
        return a->work.targetSize > b->work.targetSize;
    });
    std::atomic<size_t> next = 0;
    std::atomic<bool> stop = false;
    std::mutex failed;
    const auto run = [&] {
        // next++ hands each index to exactly one worker. After a failure no new job starts, but
        // running ones finish and may add errors of their own.
        for (size_t n; !stop && (n = next++) < work.size();) {
            const QString error = make(work[n]);
            if (!error.isEmpty()) {
                const std::lock_guard<std::mutex> guard(failed);
                errors->insert(work[n]->entry, error);
                stop = true;
            }
        }
    };
    std::vector<std::thread> pool;
    // Eight workers for three deltas start three threads; if every job was dropped above, one
    // thread starts and ends at once.
    for (int i = 0; i < std::max(1, std::min<int>(jobs, static_cast<int>(work.size()))); ++i)
        pool.emplace_back(run);
    for (std::thread &thread : pool)
        thread.join();
    return errors->isEmpty();
}

// The pointers lead into byEntry, so they hold only while the batch lives and its slots stay
// unchanged. Jobs without a delta are included; result.made tells them apart.
std::vector<const DeltaBatch::Job *> DeltaBatch::jobs() const
{
    std::vector<const Job *> all;
    for (const std::vector<Job> &entryJobs : byEntry) {
        for (const Job &job : entryJobs)
            all.push_back(&job);
    }
    return all;
}

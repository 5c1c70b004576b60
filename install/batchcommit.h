#pragma once

#include "install/durablesync.h"
#include "install/installstep.h"
#include "install/openeddirectory.h"
#include "install/stagedfile.h"
#include "install/updatequestions.h"

#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <mutex>
#include <vector>

// The staged files of one batch, made durable with one file-system sync and
// then given their installed names: the directories of a batch side by side
// on Qt's global thread pool, each in list order. What fails is put to the
// user afterwards, one entry after the other, in list order. A sync that
// fails fails its batch: none of it takes its name, and the install stops.
class BatchCommit
{
public:
    using Answer = UpdateQuestions::Answer;

    // Files per batch made durable with one file-system sync.
    static constexpr int batchFiles = 4096;
    static constexpr quint64 batchBytes = quint64(256) << 20;

    struct Hooks {
        std::function<void(const QString &text)> message;
        // Called from the threads that place a batch, one call at a time.
        std::function<void(InstallStep::Step step, const QString &path)> step;
        // An entry not installed; an empty text counts it without a reason.
        std::function<void(const QString &text, const QString &reason)> failure;
    };

    explicit BatchCommit(Hooks hooks);
    // Removes the staging names of a batch not committed.
    ~BatchCommit();
    BatchCommit(const BatchCommit &) = delete;
    BatchCommit &operator=(const BatchCommit &) = delete;

    // Starts over for an install on `targetRoot`; a batch left is discarded.
    void reset(const QString &targetRoot);
    void add(const StagedFile &staged);
    // The batch has reached its size: time to commit.
    bool isFull() const;
    // Makes the batch durable and gives it its installed names; questions may
    // be null (failures are passed over). Abort when asked to stop or when
    // the batch could not be made durable (writeFailure()).
    Answer commit(UpdateQuestions *questions);
    // Makes the names given since reset() durable. A failure is counted as
    // one entry not installed.
    void finish();
    // Why the last batch or finish() could not be made durable, empty when
    // nothing failed.
    QString writeFailure() const { return writeFailureText; }

private:
    // errno per entry, 0 for those placed.
    std::vector<int> placeBatch(const QVector<StagedFile> &renaming);
    // One entry, with the directories its thread holds; 0 or the errno.
    int placeEntry(const StagedFile &staged, OpenedDirectory &directory, OpenedDirectory &source);
    int place(const StagedFile &staged, OpenedDirectory &directory, OpenedDirectory &source,
              const QByteArray &stagingName, const QByteArray &installedName);
    int swapAside(const StagedFile &staged, OpenedDirectory &directory,
                  const QByteArray &stagingName, const QByteArray &installedName);
    void discard();
    // False with writeFailureText set and reported.
    bool makeDurable(const std::function<QStringList()> &fallback);

    Hooks hooks;
    QString targetRoot;
    DurableSync durable;
    QString writeFailureText;
    // Where names were given, for a file system that cannot be synced as a
    // whole; under stepMutex.
    QSet<QString> placedDirectories;
    QVector<StagedFile> batch;
    quint64 stagedBytes = 0;
    bool placed = false;
    // Held for entries tried again after a question.
    OpenedDirectory retrySource;
    std::mutex stepMutex;
};

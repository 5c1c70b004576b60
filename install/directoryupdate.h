#pragma once

#include "install/backgroundsync.h"
#include "install/openeddirectory.h"
#include "install/updatequestions.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <vector>

class ProductFileList;
class QDir;
struct ProductFileEntry;

// Applies a downloaded tree to the installation directory: deletes what the
// product no longer has, copies plain files, unpacks and checks packed ones,
// and moves the running updater's own files aside instead of overwriting them.
// Every new file is written beside its installed counterpart under a staging
// name, checked, made durable and renamed over it, so that an installed file
// is always either its whole old or its whole new version. Blocking; runs on
// a worker thread (InstallWorker). Failures are logged and, given someone to
// ask, put to them as Abort, Retry or Ignore.
class DirectoryUpdate : public QObject
{
    Q_OBJECT

public:
    using Answer = UpdateQuestions::Answer;

    // Points at which an install can be cut off.
    enum class Step {
        Staged,     // a new file lies complete under its staging name
        MovedAside, // a special file is also reachable under "_old_" + name
        Synced,     // the staged batch is durable, nothing renamed yet
        Renamed,    // one new file took its installed name
    };
    Q_ENUM(Step)

    explicit DirectoryUpdate(QObject *parent = nullptr);
    ~DirectoryUpdate() override;

    // questions may be null: an unattended run passes over failed entries.
    // False only when the product ini cannot be read or the check before the
    // install refused; true when the list was processed, also after Abort or
    // failed entries (see failedCount()).
    bool updateContent(UpdateQuestions *questions, const QString &source, const QString &productIni,
                       const QString &target);
    // A list verified against a trusted key may also rewrite "mirrors.ini".
    void setListVerified(bool verified) { listVerified = verified; }
    // From any thread: stop after the entry under way as an Abort does; what
    // is staged is still applied, the entries not reached count as failed.
    void requestStop() { stopRequested.store(true); }

    // Downloaded entries of the last call that are not installed: failed,
    // ignored after a failure, or not reached after Abort.
    int failedCount() const { return failed; }
    // The first failure's text, with the system's reason where there is one.
    QString firstFailure() const { return firstFailureText; }

    // Called by updateContent once the list is read and its entries looked
    // at, before anything changes, with the bytes the install needs on the
    // installation's file system (0 when the list cannot be read). False
    // leaves the installation as it is: updateContent returns false.
    void setBeforeInstall(std::function<bool(quint64 bytesNeeded)> check)
    {
        beforeInstall = std::move(check);
    }

    // Start of the names that new files are staged under. Such names left by
    // a cut-off install are removed by the next updateContent.
    static QString stagingPrefix();
    // Files per batch made durable with one file-system sync.
    static constexpr int batchFiles = 4096;
    static constexpr quint64 batchBytes = quint64(256) << 20;

signals:
    void progress(quint64 done, quint64 total);
    // Downloaded entries handled of those to install.
    void fileProgress(int done, int total);
    void message(const QString &text);
    void updateFinished();

protected:
    // Tests stop the process here; nothing else needs it.
    virtual void stepReached(Step step, const QString &path);

private:
    struct Staged {
        QString staging;
        QString installed;
        QString sourceRelative;
        quint64 bytes = 0;
        // The staging name is a second link to the installed file, which a
        // rename leaves in place.
        bool sameFile = false;
        // A new file without a staging name: the installed name is linked to
        // this download once the batch is durable, if it is still the file
        // (device, inode and, as the inode may be reused, modification
        // time) that was checked.
        QString linkFrom;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
    };

    // The first pass over the list, before anything changes.
    struct Survey {
        // The installed directories of the entries, each once.
        QStringList directories;
        // Downloaded entries that the list may write; the others are up to
        // date or the updater's own.
        QVector<bool> toInstall;
        int filesTotal = 0;
        // Room the install needs on the installation's file system.
        quint64 bytesNeeded = 0;
    };
    // Also starts the early sync once there is a file to install.
    Survey surveyEntries(const ProductFileList &files, const QDir &sourceDir,
                         const QDir &targetDir);
    Answer installEntry(UpdateQuestions *questions, const ProductFileEntry &entry,
                        const QString &sourcePath, const QString &sourceRelative,
                        const QString &installedPath);
    // Fills staged->sameFile, or staged->linkFrom and the file's identity.
    QString stage(const ProductFileEntry &entry, const QString &sourcePath,
                  const QString &sourceRelative, const QString &staging,
                  const QString &installedPath, QString *reason, Staged *staged);
    // Gives every entry of a durable batch its installed name; errno per
    // entry, 0 for those placed.
    std::vector<int> placeBatch(const QVector<Staged> &renaming);
    // One entry, with the directories its thread holds; 0 or the errno.
    int placeEntry(const Staged &staged, OpenedDirectory &directory, OpenedDirectory &source);
    int place(const Staged &staged, OpenedDirectory &directory, OpenedDirectory &source,
              const QByteArray &stagingName, const QByteArray &installedName);
    // Ignore with *moved false: it could not be moved and the user passed over it.
    Answer moveAside(UpdateQuestions *questions, const QString &path, bool *moved);
    // Makes the batch durable and renames it into place; Abort when asked to stop.
    Answer commit(UpdateQuestions *questions);
    void discardBatch();
    void removeStagingLeftovers(const QStringList &directories);
    void recordFailure(const QString &text, const QString &reason);

    QString targetRoot;
    OpenedDirectory sourceDirectory;
    OpenedDirectory targetDirectory;
    BackgroundSync earlySync;
    QVector<Staged> batch;
    quint64 batchStagedBytes = 0;
    bool anyRenamed = false;
    // A download was linked into the installation in this run: later new
    // files may be linked at commit time.
    bool linksWork = false;
    int failed = 0;
    bool listVerified = false;
    QString firstFailureText;
    std::function<bool(quint64)> beforeInstall;
    std::atomic<bool> stopRequested{false};
    // Entries of a batch are placed on several threads; their steps are
    // reported one at a time.
    std::mutex stepMutex;
};

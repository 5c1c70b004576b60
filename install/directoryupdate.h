#pragma once

#include "core/productfilelist.h"
#include "install/backgroundsync.h"
#include "install/batchcommit.h"
#include "install/filestaging.h"
#include "install/installstep.h"
#include "install/updatequestions.h"

#include <QBitArray>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QDir;
struct ProductFileEntry;

// Applies a downloaded tree to the installation directory: deletes what the
// product no longer has, copies plain files, unpacks and checks packed ones,
// and moves the running updater's own files aside instead of overwriting them.
// Every new file is written beside its installed counterpart under a staging
// name, checked, made durable and renamed over it, so that an installed file
// is always either its whole old or its whole new version. Blocking; the
// passes are units of their own (InstallSurvey, FileStaging, BatchCommit),
// this object runs them in order and asks about failures.
// updateContent runs on the thread the object lives on, and its signals are
// emitted there; InstallWorker moves it to the install's thread for the
// install and back. Failures are logged and, given someone to ask, put to
// them as Abort, Retry or Ignore.
class DirectoryUpdate : public QObject
{
    Q_OBJECT

public:
    using Answer = UpdateQuestions::Answer;
    using Step = InstallStep::Step;

    explicit DirectoryUpdate(QObject *parent = nullptr);
    ~DirectoryUpdate() override;

    // questions may be null: an unattended run passes over failed entries.
    // False only when the product ini is missing or cannot be read, or the
    // check before the install refused; true when the list was processed,
    // also after Abort or failed entries (see failedCount()).
    bool updateContent(UpdateQuestions *questions, const QString &source, const QString &productIni,
                       const QString &target);
    // A list verified against a trusted key may also rewrite "mirrors.ini".
    void setListVerified(bool verified) { listVerified = verified; }
    // The list's bytes as the download verified them: the list in the
    // download must still hold exactly these, and the install reads them,
    // not the file, whoever may write there. Empty: the file is read.
    void setListContent(const QByteArray &content) { listContent = content; }
    // The entries of that list found up to date where they are installed:
    // not installed, whatever copy the download directory may hold (the
    // check neither reads nor removes one there). Empty: none known.
    void setUpToDate(const QBitArray &entries) { upToDate = entries; }
    // The entries read from the list content given above, so that the
    // install does not read them again; used only with that content, and
    // only when it is not empty.
    void setListEntries(const ProductFileList &entries) { listEntries = entries; }
    // From any thread: stop after the entry under way as an Abort does; what
    // is staged is still applied, the entries not reached count as failed.
    void requestStop() { stopRequested.store(true); }

    // Downloaded entries of the last call that are not installed: failed,
    // ignored after a failure, or not reached after Abort.
    int failedCount() const { return failed; }
    // The first failure's text, with the system's reason where there is one.
    QString firstFailure() const { return firstFailureText; }
    // Set when what was written could not be made durable: the install
    // stopped there, and nothing of the batch under way took its name.
    QString writeFailure() const { return batch.writeFailure(); }
    // The installed path of the first failure, when it was one entry's, and
    // the system's reason; empty otherwise.
    QString firstFailedFile() const { return firstFailedPath; }
    QString firstFailureReason() const { return firstReason; }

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
    static constexpr int batchFiles = BatchCommit::batchFiles;
    static constexpr quint64 batchBytes = BatchCommit::batchBytes;

signals:
    void progress(quint64 done, quint64 total);
    // Downloaded entries handled of those to install.
    void fileProgress(int done, int total);
    void message(const QString &text);
    void updateFinished();

protected:
    // Tests stop the process here; nothing else needs it. Renamed is
    // reported from the threads that place a batch, one call at a time.
    virtual void stepReached(Step step, const QString &path);

private:
    Answer installEntry(UpdateQuestions *questions, const ProductFileEntry &entry,
                        const QString &sourcePath, const QString &sourceRelative,
                        const QString &installedPath);
    // Ignore with *moved false: it could not be moved and the user passed over it.
    // *swap: no hard links here, it is moved aside when the new file takes
    // its name.
    Answer moveAside(UpdateQuestions *questions, const QString &path, bool *moved, bool *swap);
    static QString asideName(const QString &path);
    void removeStagingLeftovers(const QStringList &directories);
    void recordFailure(const QString &text, const QString &reason,
                       const QString &installedPath = QString());

    QString targetRoot;
    BackgroundSync earlySync;
    FileStaging staging;
    BatchCommit batch;
    int failed = 0;
    bool listVerified = false;
    QByteArray listContent;
    QBitArray upToDate;
    ProductFileList listEntries;
    QString firstFailureText;
    QString firstFailedPath;
    QString firstReason;
    std::function<bool(quint64)> beforeInstall;
    std::atomic<bool> stopRequested{false};
};

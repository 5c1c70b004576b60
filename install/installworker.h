#pragma once

#include "core/productfilelist.h"
#include <QBitArray>
#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <mutex>

class DirectoryUpdate;
class QThread;
class QuestionGate;
class UpdateQuestions;

// Checks the free space for one DirectoryUpdate::updateContent and runs it on
// a thread of its own, so that the thread that started it (the window's) goes
// on painting. What the install reports arrives here as queued signals, in
// the order it was emitted, and ends with done() (or refused()); its
// questions are answered on this object's thread.
// Progress is not queued per file: a delivery every 20 ms at most carries the
// latest figures, and the last ones arrive before done().
// Destroyed while the install runs, it answers a waiting question with Abort,
// lets the install stop after the entry under way, and waits for the thread.
// Threads: this object, its public calls and its signals stay on the thread
// that made it. The DirectoryUpdate lives on the install's thread while it
// runs and is handed back before that thread ends; progress figures pass
// under figuresMutex, messages as queued signals, questions through the
// QuestionGate, and the results are read once the thread has ended.
class InstallWorker : public QObject
{
    Q_OBJECT

public:
    explicit InstallWorker(QObject *parent = nullptr);
    ~InstallWorker() override;

    // questions may be null: nothing is asked, failed entries are passed
    // over. Not owned; must outlive the install. False while one runs.
    bool start(UpdateQuestions *questions, const QString &source, const QString &productIni,
               const QString &target, bool listVerified);
    // The list's bytes as the download verified them, for the next start();
    // empty: the list is read from the download as it is.
    void setListContent(const QByteArray &content) { listContent = content; }
    // See DirectoryUpdate::setUpToDate().
    void setUpToDate(const QBitArray &entries) { upToDate = entries; }
    // See DirectoryUpdate::setListEntries().
    void setListEntries(const ProductFileList &entries) { listEntries = entries; }
    bool isRunning() const { return installThread != nullptr; }
    // After done(): the installed path of the first failure, when it was one
    // entry's, and the system's reason (see DirectoryUpdate).
    const QString &firstFailedFile() const { return failedFile; }
    const QString &firstFailureReason() const { return failureReason; }
    // Ends the install after the entry under way; done() follows.
    void stop();

signals:
    void progress(quint64 done, quint64 total);
    void fileProgress(int done, int total);
    void message(const QString &text);
    // The installation has room for the install, which begins now.
    void spaceChecked();
    // It has not: nothing was installed, and done() does not follow.
    void refused(const QString &shortage);
    // applied: the list could be read; then failedCount entries were not
    // installed, firstFailure says why. writeFailure: what was written could
    // not be made durable, and the install stopped there.
    void done(bool applied, int failedCount, const QString &firstFailure,
              const QString &writeFailure);

private:
    void finish();
    // On the install's thread: keeps the figures, posts a delivery unless
    // one is on its way.
    void noteProgress(const quint64 *done, const quint64 *total, const int *files,
                      const int *filesTotal);
    void deliverProgress();

    // Touched from here while the install runs only through their own locks
    // and atomics (requestStop(), close()).
    std::unique_ptr<DirectoryUpdate> update;
    std::unique_ptr<QuestionGate> gate;
    QThread *installThread = nullptr;
    bool applied = false;
    QByteArray listContent;
    QBitArray upToDate;
    ProductFileList listEntries;
    // Why there is no room; set by the thread before it ends.
    QString shortage;
    QString failedFile;
    QString failureReason;

    struct Figures {
        quint64 done = 0;
        quint64 total = 0;
        int files = 0;
        int filesTotal = 0;
        bool bytesChanged = false;
        bool filesChanged = false;
        bool posted = false;
    };
    std::mutex figuresMutex;
    Figures figures;
    std::chrono::steady_clock::time_point lastDelivery;
};

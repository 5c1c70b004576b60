#include "install/installworker.h"

#include "core/freespace.h"
#include "install/directoryupdate.h"
#include "install/questiongate.h"

#include <QThread>

#include <chrono>
#include <utility>

InstallWorker::InstallWorker(QObject *parent) : QObject(parent) {}

InstallWorker::~InstallWorker()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!installThread)
        return;
    // Cut at the next entry: every file is whole, old or new, and what is
    // left stays downloaded for the next start.
    stop();
    installThread->wait();
    delete installThread;
}

bool InstallWorker::start(UpdateQuestions *questions, const QString &source,
                          const QString &productIni, const QString &target, bool listVerified)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (installThread)
        return false;
    update = std::make_unique<DirectoryUpdate>();
    update->setListVerified(listVerified);
    update->setListContent(listContent);
    update->setUpToDate(upToDate);
    update->setListEntries(std::exchange(listEntries, ProductFileList()));
    if (questions)
        gate = std::make_unique<QuestionGate>(questions, this);
    // Emitted on the worker thread, delivered here in order.
    connect(update.get(), &DirectoryUpdate::message, this, &InstallWorker::message,
            Qt::QueuedConnection);
    connect(
        update.get(), &DirectoryUpdate::progress, this,
        [this](quint64 done, quint64 total) { noteProgress(&done, &total, nullptr, nullptr); },
        Qt::DirectConnection);
    connect(
        update.get(), &DirectoryUpdate::fileProgress, this,
        [this](int done, int total) { noteProgress(nullptr, nullptr, &done, &total); },
        Qt::DirectConnection);
    applied = false;
    DirectoryUpdate *work = update.get();
    UpdateQuestions *asked = gate.get();
    shortage.clear();
    // Counting the space looks at every entry and its installed file: on
    // the install's thread, in the pass over the list the install makes.
    update->setBeforeInstall([this, target](quint64 needed) {
        Q_ASSERT(QThread::currentThread() == installThread);
        shortage = checkFreeSpace(target, needed);
        if (!shortage.isEmpty())
            return false;
        // Queued ahead of everything the install emits.
        emit spaceChecked();
        return true;
    });
    QThread *home = thread();
    installThread = QThread::create([this, work, asked, source, productIni, target, home] {
        applied = work->updateContent(asked, source, productIni, target);
        // Handed back before the thread ends: finish() reads and destroys it.
        work->moveToThread(home);
    });
    // The install's signals are emitted on its thread, where it lives for
    // the install.
    update->moveToThread(installThread);
    // Queued behind everything the install emitted.
    connect(installThread, &QThread::finished, this, &InstallWorker::finish, Qt::QueuedConnection);
    installThread->start();
    return true;
}

void InstallWorker::stop()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (update)
        update->requestStop();
    // Whoever asked to stop has already answered: a file that fails on the
    // way out is not put to them again.
    if (gate)
        gate->close();
}

void InstallWorker::noteProgress(const quint64 *done, const quint64 *total, const int *files,
                                 const int *filesTotal)
{
    Q_ASSERT(QThread::currentThread() == installThread);
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        if (done) {
            figures.done = *done;
            figures.total = *total;
            figures.bytesChanged = true;
        }
        if (files) {
            figures.files = *files;
            figures.filesTotal = *filesTotal;
            figures.filesChanged = true;
        }
        // A delivery wakes the event loop: a few a second are enough for a
        // bar, and finish() delivers the last figures.
        // The clock only when no delivery is on its way: a long list passed
        // over reports once per entry.
        if (figures.posted)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDelivery < std::chrono::milliseconds(20))
            return;
        figures.posted = true;
        lastDelivery = now;
    }
    QMetaObject::invokeMethod(this, &InstallWorker::deliverProgress, Qt::QueuedConnection);
}

void InstallWorker::deliverProgress()
{
    Q_ASSERT(QThread::currentThread() == thread());
    Figures now;
    {
        std::lock_guard<std::mutex> lock(figuresMutex);
        now = std::exchange(figures, Figures{});
    }
    if (now.bytesChanged)
        emit progress(now.done, now.total);
    if (now.filesChanged)
        emit fileProgress(now.files, now.filesTotal);
}

void InstallWorker::finish()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!installThread)
        return;
    installThread->wait();
    delete installThread;
    installThread = nullptr;
    Q_ASSERT(update->thread() == thread());
    const int failedCount = update->failedCount();
    const QString firstFailure = update->firstFailure();
    const QString writeFailure = update->writeFailure();
    failedFile = update->firstFailedFile();
    failureReason = update->firstFailureReason();
    update.reset();
    gate.reset();
    deliverProgress();
    if (!shortage.isEmpty()) {
        emit refused(std::exchange(shortage, QString()));
        return;
    }
    emit done(applied, failedCount, firstFailure, writeFailure);
}

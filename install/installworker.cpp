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
    if (!thread)
        return;
    // Cut at the next entry: every file is whole, old or new, and what is
    // left stays downloaded for the next start.
    stop();
    thread->wait();
    delete thread;
}

bool InstallWorker::start(UpdateQuestions *questions, const QString &source,
                          const QString &productIni, const QString &target, bool listVerified)
{
    if (thread)
        return false;
    update = std::make_unique<DirectoryUpdate>();
    update->setListVerified(listVerified);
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
        shortage = checkFreeSpace(target, needed);
        if (!shortage.isEmpty())
            return false;
        // Queued ahead of everything the install emits.
        emit spaceChecked();
        return true;
    });
    thread = QThread::create([this, work, asked, source, productIni, target] {
        applied = work->updateContent(asked, source, productIni, target);
    });
    // Queued behind everything the install emitted.
    connect(thread, &QThread::finished, this, &InstallWorker::finish, Qt::QueuedConnection);
    thread->start();
    return true;
}

void InstallWorker::stop()
{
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
        const auto now = std::chrono::steady_clock::now();
        if (figures.posted || now - lastDelivery < std::chrono::milliseconds(20))
            return;
        figures.posted = true;
        lastDelivery = now;
    }
    QMetaObject::invokeMethod(this, &InstallWorker::deliverProgress, Qt::QueuedConnection);
}

void InstallWorker::deliverProgress()
{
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
    if (!thread)
        return;
    thread->wait();
    delete thread;
    thread = nullptr;
    const int failedCount = update->failedCount();
    const QString firstFailure = update->firstFailure();
    update.reset();
    gate.reset();
    deliverProgress();
    if (!shortage.isEmpty()) {
        emit refused(std::exchange(shortage, QString()));
        return;
    }
    emit done(applied, failedCount, firstFailure);
}

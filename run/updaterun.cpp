#include "run/updaterun.h"

#include "core/freespace.h"
#include "core/ownfilemodes.h"
#include "download/productdownloadsession.h"
#include "install/directoryupdate.h"
#include "install/installworker.h"
#include "run/installedversion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

namespace
{
constexpr int streamsByDefault = 4;
constexpr int temporaryCandidates = 1000;
} // namespace

UpdateRun::UpdateRun(const UpdateRequest &request, const QString &rootPath, QObject *parent)
    : QObject(parent), request(request), rootPath(rootPath), record(rootPath),
      installer(new InstallWorker(this)), type(request.clientType)
{
    connect(installer, &InstallWorker::message, this, &UpdateRun::message);
    connect(installer, &InstallWorker::progress, this, &UpdateRun::progress);
    connect(installer, &InstallWorker::fileProgress, this, &UpdateRun::fileProgress);
    connect(installer, &InstallWorker::spaceChecked, this, [this] {
        emit message(QStringLiteral("Copy updated files..."));
        // A busy bar until the directory update reports its first progress.
        emit progress(0, 1);
    });
    connect(installer, &InstallWorker::refused, this, &UpdateRun::fail);
    connect(installer, &InstallWorker::done, this, &UpdateRun::onApplied);
}

UpdateRun::~UpdateRun()
{
    // Finished but for the removal of the download: it ends first.
    if (removal)
        removal->waitForFinished();
    // Ended with the program during a download: the record and the files
    // stay for the next start; the streams merely go with the session.
    delete session;
    // During an install: a question waiting is answered Abort, the install
    // stops after its current file, and the record stays.
    delete installer;
}

bool UpdateRun::isInstalling() const
{
    return installer->isRunning();
}

QString UpdateRun::rootFilePath(const QString &name) const
{
    return QDir(rootPath).absoluteFilePath(name);
}

UpdateRun::StartResult UpdateRun::start()
{
    if (isRunning())
        return StartResult::AlreadyRunning;
    // The first start of a program run begins its log file.
    if (!logFile.isOpen() && logFile.open(rootPath)) {
        connect(this, &UpdateRun::message, this,
                [this](const QString &line) { logFile.write(line); });
        for (const QString &note : std::as_const(request.notes))
            emit message(note);
    }
    if (!QFileInfo::exists(rootFilePath(QStringLiteral("mirrors.ini"))))
        return StartResult::MirrorsMissing;

    // Before anything is touched, so that a refused run leaves no trace.
    if (!confirmVersion())
        return StartResult::Refused;

    UpdateRecord::Entry resumed;
    takeOverRecord(&resumed);

    const QString reason = checkBeforeDownload();
    if (!reason.isEmpty()) {
        fail(reason);
        return StartResult::Started;
    }

    QString directory = resumed.dir;
    if (directory.isEmpty()) {
        directory = createTemporaryDirectory();
        if (directory.isEmpty())
            return StartResult::NoTemporaryDirectory;
    }

    session = new ProductDownloadSession(rootPath);
    connectSession();
    setPhase(Phase::Connecting);

    const QString versionText =
        resumed.version.isEmpty() ? QString::number(request.version) : resumed.version;
    ProductDownloadSession::InitialParameters parameters;
    parameters.clientType = type;
    parameters.version = versionText;
    parameters.mirrorsIniPath = rootFilePath(QStringLiteral("mirrors.ini"));
    parameters.updateIniPath = rootFilePath(QStringLiteral("update.ini"));
    parameters.downloadDirectory = directory;
    parameters.resumed = !resumed.version.isEmpty();
    parameters.defaultStreamCount = streamsByDefault;

    // Recorded before anything is fetched, so that a closed or killed
    // updater resumes in the same directory.
    record.write({versionText, type, directory});
    tempDir = directory;

    if (session->initialize(parameters)) {
        session->startUpdate();
    } else {
        emit message(QStringLiteral("No mirrors found in mirrors.ini"));
        onDownloadCancelled();
    }
    return StartResult::Started;
}

void UpdateRun::takeOverRecord(UpdateRecord::Entry *resumed)
{
    UpdateRecord::Entry stored;
    if (!record.read(&stored))
        return;
    // A record without a type leaves the one we were started with.
    if (!stored.type.isEmpty())
        type = stored.type;
    if (stored.version == QString::number(request.version)) {
        emit message(QStringLiteral("Previous update session for v. %1 found").arg(stored.version));
        *resumed = stored;
        return;
    }
    emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                     .arg(stored.version, stored.dir));
    switch (record.discardDownload(stored.version, stored.dir)) {
    case UpdateRecord::Removal::Removed:
        emit message(QStringLiteral("Ok"));
        break;
    case UpdateRecord::Removal::Failed:
        emit message(QStringLiteral("Failed to remove directory"));
        break;
    case UpdateRecord::Removal::NotTried:
        break;
    }
    record.remove();
}

bool UpdateRun::confirmVersion()
{
    int installed = 0;
    QString installedType;
    refusalText.clear();
    if (!InstalledVersion(rootPath).read(&installed, &installedType) || installedType != type ||
        request.version >= installed)
        return true;
    const QString text =
        QStringLiteral("Version %1 is older than the installed version %2. Install it anyway?")
            .arg(request.version)
            .arg(installed);
    // Unattended, nobody can confirm it.
    if (questions && questions->askYesNo(text))
        return true;
    refusalText = text;
    return false;
}

QString UpdateRun::checkBeforeDownload()
{
    return QString();
}

QString UpdateRun::createTemporaryDirectory() const
{
    // An installation whose products do not fit in the system's temporary
    // folder names another one; on the installation's own file system the
    // files are then moved into place instead of copied.
    QSettings updateIni(rootFilePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    const QString configured = updateIni.value(QStringLiteral("update/tempdir")).toString();
    QString base =
        configured.isEmpty() ? QDir::tempPath() : QDir(rootPath).absoluteFilePath(configured);
    if (base.isEmpty())
        return QString();
    base = QDir(base).absolutePath();
    makePrivateDirectories(base);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += UpdateRecord::temporaryPrefix();
    for (int n = 0; n < temporaryCandidates; ++n) {
        const QString candidate = base + QString::number(n);
        const QByteArray native = QFile::encodeName(candidate);
        // Exclusive: a path that exists in any form, even a dangling link,
        // is never taken over.
        if (::mkdir(native.constData(), 0700) != 0)
            continue;
        // The umask may only have narrowed it; make it exactly ours.
        ::chmod(native.constData(), 0700);
        return candidate;
    }
    return QString();
}

void UpdateRun::connectSession()
{
    connect(session, &ProductDownloadSession::progressCount, this,
            [this](quint64 done, quint64 total) {
                followSessionPhase();
                emit progress(done, total);
            });
    connect(session, &ProductDownloadSession::message, this, [this](const QString &text) {
        followSessionPhase();
        emit message(text);
    });
    connect(session, &ProductDownloadSession::streamRetrying, this, &UpdateRun::retrying);
    connect(session, &ProductDownloadSession::streamFailed, this, &UpdateRun::streamFailed);
    connect(session, &ProductDownloadSession::downloadFinished, this,
            &UpdateRun::onDownloadFinished);
    connect(session, &ProductDownloadSession::processCancelled, this,
            &UpdateRun::onDownloadCancelled);
}

void UpdateRun::followSessionPhase()
{
    if (!session)
        return;
    switch (session->getState()) {
    case ProductDownloadSession::Phase::Connecting:
        setPhase(Phase::Connecting);
        break;
    case ProductDownloadSession::Phase::RetrievingList:
        setPhase(Phase::FetchingList);
        break;
    case ProductDownloadSession::Phase::Downloading:
        setPhase(session->isChecking() ? Phase::Checking : Phase::Downloading);
        break;
    }
}

void UpdateRun::cancel()
{
    if (!session)
        return;
    onDownloadCancelled();
}

void UpdateRun::releaseSession()
{
    if (!session)
        return;
    // The session may still be inside the signal that brought us here.
    session->disconnect(this);
    session->deleteLater();
    session = nullptr;
}

void UpdateRun::onDownloadFinished()
{
    listVerified = session && session->isListVerified();
    releaseSession();
    setPhase(Phase::Installing);
    applyDownload(tempDir + QLatin1Char('/') + type + QStringLiteral(".ini"));
}

void UpdateRun::onDownloadCancelled()
{
    releaseSession();
    emit message(QStringLiteral("Download cancelled"));
    setPhase(Phase::Cancelled);
    emit cancelled();
}

void UpdateRun::applyDownload(const QString &productIni)
{
    installedList = productIni;
    installer->start(questions, tempDir, productIni, rootPath, listVerified);
}

void UpdateRun::stopInstalling()
{
    installer->stop();
}

void UpdateRun::onApplied(bool applied, int failedCount, const QString &firstFailure)
{
    emit message(QStringLiteral("Updated files copied"));
    // The record and the download stay: the next start installs again from
    // them.
    if (!applied) {
        fail(QStringLiteral("Update failed: unable to read %1").arg(installedList));
        return;
    }
    if (failedCount > 0) {
        fail(QStringLiteral("Update failed: %1 file(s) not installed").arg(failedCount) +
             QStringLiteral(": ") + firstFailure);
        return;
    }
    InstalledVersion(rootPath).write(request.version, type);
    removeDownload();
}

void UpdateRun::removeDownload()
{
    emit message(QStringLiteral("Remove temporary files..."));
    // A large product leaves many files: they go off the window's thread,
    // and the run ends once they are gone.
    removal = new QFutureWatcher<void>(this);
    connect(removal, &QFutureWatcher<void>::finished, this, &UpdateRun::onDownloadRemoved);
    const UpdateRecord removed = record;
    removal->setFuture(QtConcurrent::run([removed] { removed.removeFiles(); }));
}

void UpdateRun::onDownloadRemoved()
{
    removal->deleteLater();
    removal = nullptr;
    emit message(QStringLiteral("Temporary files removed."));
    emit message(QStringLiteral("Update finished, version: %1").arg(request.version));
    setPhase(Phase::Finished);
    emit finished();
}

void UpdateRun::fail(const QString &reason)
{
    releaseSession();
    emit message(reason);
    setPhase(Phase::Failed);
    emit failed(reason);
}

void UpdateRun::setPhase(Phase phase)
{
    if (phase == currentPhase)
        return;
    currentPhase = phase;
    emit phaseChanged(phase);
}

#include "run/updaterun.h"

#include "core/freespace.h"
#include "core/ownfilemodes.h"
#include "download/productdownloadsession.h"
#include "install/directoryupdate.h"
#include "install/installworker.h"
#include "run/downloadremoval.h"
#include "run/installedversion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <sys/stat.h>

namespace
{
constexpr int streamsByDefault = 4;
constexpr int temporaryCandidates = 1000;
} // namespace

UpdateRun::UpdateRun(const UpdateRequest &request, const QString &rootPath, QObject *parent)
    : QObject(parent), request(request), rootPath(rootPath), record(rootPath),
      installer(new InstallWorker(this)), removal(new DownloadRemoval(this))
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
    connect(removal, &DownloadRemoval::finished, this, [this](UpdateRecord::Removal result) {
        if (currentPhase == Phase::RemovingOldDownload)
            onOldDownloadRemoved(result);
        else
            onDownloadRemoved();
    });
}

UpdateRun::~UpdateRun()
{
    // Removing a download: it ends first, and nothing follows it. Before
    // a start's download, the directory made for it is still empty and
    // unrecorded.
    delete removal;
    if (currentPhase == Phase::RemovingOldDownload)
        QDir().rmdir(tempDir);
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

bool UpdateRun::isRunning() const
{
    return isDownloading() || isInstalling() || removal->isRunning();
}

QString UpdateRun::rootFilePath(const QString &name) const
{
    return QDir(rootPath).absoluteFilePath(name);
}

UpdateRun::StartResult UpdateRun::start()
{
    // Every refusal comes before anything is changed or reported.
    if (isRunning())
        return StartResult::AlreadyRunning;
    if (!QFileInfo::exists(rootFilePath(QStringLiteral("mirrors.ini"))))
        return StartResult::MirrorsMissing;
    if (!confirmVersion())
        return StartResult::Refused;

    // Only a download of exactly what was asked for is resumed: the type
    // and version of a run are those of the request, which the version
    // check above has seen.
    UpdateRecord::Entry stored;
    const bool recorded = record.read(&stored);
    const bool resumes = recorded && stored.type == request.clientType &&
                         stored.version == QString::number(request.version);
    const QString directory = resumes ? stored.dir : createTemporaryDirectory();
    if (directory.isEmpty())
        return StartResult::NoTemporaryDirectory;

    openLog();
    tempDir = directory;
    if (resumes) {
        emit message(QStringLiteral("Previous update session for v. %1 found").arg(stored.version));
        beginDownload();
    } else if (recorded) {
        emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                         .arg(stored.version, stored.dir));
        setPhase(Phase::RemovingOldDownload);
        removal->start(record, stored);
    } else {
        beginDownload();
    }
    return StartResult::Started;
}

void UpdateRun::openLog()
{
    // The first start of a program run begins its log file.
    if (!logFile.isOpen() && logFile.open(rootPath))
        connect(this, &UpdateRun::message, this,
                [this](const QString &line) { logFile.write(line); });
}

void UpdateRun::onOldDownloadRemoved(UpdateRecord::Removal result)
{
    switch (result) {
    case UpdateRecord::Removal::Removed:
        emit message(QStringLiteral("Ok"));
        break;
    case UpdateRecord::Removal::Failed:
        emit message(QStringLiteral("Failed to remove directory"));
        break;
    case UpdateRecord::Removal::NotTried:
        break;
    }
    beginDownload();
}

void UpdateRun::beginDownload()
{
    session = new ProductDownloadSession(rootPath);
    connectSession();
    setPhase(Phase::Connecting);

    const QString versionText = QString::number(request.version);
    ProductDownloadSession::InitialParameters parameters;
    parameters.clientType = request.clientType;
    parameters.version = versionText;
    parameters.mirrorsIniPath = rootFilePath(QStringLiteral("mirrors.ini"));
    parameters.updateIniPath = rootFilePath(QStringLiteral("update.ini"));
    parameters.downloadDirectory = tempDir;
    parameters.defaultStreamCount = streamsByDefault;

    // Recorded before anything is fetched, so that a closed or killed
    // updater resumes in the same directory.
    record.write({versionText, request.clientType, tempDir});

    if (session->initialize(parameters)) {
        session->startUpdate();
    } else {
        emit message(QStringLiteral("No mirrors found in mirrors.ini"));
        onDownloadCancelled();
    }
}

bool UpdateRun::confirmVersion()
{
    int installed = 0;
    QString installedType;
    refusalText.clear();
    if (!InstalledVersion(rootPath).read(&installed, &installedType) ||
        installedType != request.clientType || request.version >= installed)
        return true;
    const QString text =
        tr("Version %1 is older than the installed version %2. Install it anyway?")
            .arg(request.version)
            .arg(installed);
    // Unattended, nobody can confirm it.
    if (questions && questions->askYesNo(text))
        return true;
    refusalText = text;
    return false;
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
    connect(session, &ProductDownloadSession::phaseChanged, this, &UpdateRun::followSessionPhase);
    connect(session, &ProductDownloadSession::progressCount, this, &UpdateRun::progress);
    connect(session, &ProductDownloadSession::message, this, &UpdateRun::message);
    connect(session, &ProductDownloadSession::streamRetrying, this, &UpdateRun::retrying);
    connect(session, &ProductDownloadSession::streamFailed, this, &UpdateRun::streamFailed);
    connect(session, &ProductDownloadSession::downloadFinished, this,
            &UpdateRun::onDownloadFinished);
    // The run tells no failed download from a cancelled one: either keeps
    // its record and files for the next start.
    connect(session, &ProductDownloadSession::cancelled, this, &UpdateRun::onDownloadCancelled);
    connect(session, &ProductDownloadSession::failed, this, &UpdateRun::onDownloadCancelled);
}

void UpdateRun::followSessionPhase()
{
    if (!session)
        return;
    switch (session->phase()) {
    case ProductDownloadSession::Phase::Connecting:
        setPhase(Phase::Connecting);
        break;
    case ProductDownloadSession::Phase::FetchingList:
        setPhase(Phase::FetchingList);
        break;
    case ProductDownloadSession::Phase::Checking:
        setPhase(Phase::Checking);
        break;
    case ProductDownloadSession::Phase::Downloading:
        setPhase(Phase::Downloading);
        break;
    case ProductDownloadSession::Phase::Idle:
    case ProductDownloadSession::Phase::Finished:
    case ProductDownloadSession::Phase::Failed:
    case ProductDownloadSession::Phase::Cancelled:
        // The ending signals that follow move the run on.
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
    applyDownload(tempDir + QLatin1Char('/') + request.clientType + QStringLiteral(".ini"));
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

void UpdateRun::onApplied(bool applied, int failedCount, const QString &firstFailure,
                          const QString &writeFailure)
{
    emit message(QStringLiteral("Updated files copied"));
    // The record and the download stay: the next start installs again from
    // them.
    if (!applied) {
        fail(QStringLiteral("Update failed: unable to read %1").arg(installedList));
        return;
    }
    if (!writeFailure.isEmpty()) {
        fail(writeFailure);
        return;
    }
    if (failedCount > 0) {
        fail(QStringLiteral("Update failed: %1 file(s) not installed").arg(failedCount) +
             QStringLiteral(": ") + firstFailure);
        return;
    }
    InstalledVersion(rootPath).write(request.version, request.clientType);
    removeDownload();
}

void UpdateRun::removeDownload()
{
    emit message(QStringLiteral("Remove temporary files..."));
    // The run ends once the files are gone. Without a usable record only
    // the group goes.
    UpdateRecord::Entry stored;
    (void)record.read(&stored);
    removal->start(record, stored);
}

void UpdateRun::onDownloadRemoved()
{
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

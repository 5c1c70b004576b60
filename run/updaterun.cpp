#include "run/updaterun.h"

#include "core/freespace.h"
#include "core/ownfilemodes.h"
#include "core/productfilelist.h"
#include "download/productdownloadsession.h"
#include "install/directoryupdate.h"
#include "install/installworker.h"
#include "run/downloadremoval.h"
#include "run/failuretext.h"
#include "run/installedversion.h"
#include "run/writeprobe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>

#include <malloc.h>

#include <sys/stat.h>
#include <utility>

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
    connect(installer, &InstallWorker::refused, this, [this](const QString &shortage) {
        RunFailure failure;
        failure.kind = RunFailure::Kind::InstallNoSpace;
        failure.detail = shortage;
        fail(failure, shortage);
    });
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
    if (!QFileInfo::exists(rootFilePath(QStringLiteral("mirrors.ini")))) {
        RunFailure missing;
        missing.kind = RunFailure::Kind::MirrorsMissing;
        missing.path = QStringLiteral("mirrors.ini");
        return refuseStart(StartResult::MirrorsMissing, missing);
    }
    const RunFailure keyFailure = unusableKey();
    if (keyFailure.kind != RunFailure::Kind::None) {
        refuseStart(StartResult::UnusableKey, keyFailure);
        // Logged, though nothing is emitted: the log shows why nothing ran.
        openLog();
        logFile.write(keyFailure.builtIn ? QStringLiteral("Unusable built-in publickey: %1")
                                               .arg(FailureText::shortKey(keyFailure.path))
                                         : QStringLiteral("Unusable publickey in update.ini: %1")
                                               .arg(FailureText::shortKey(keyFailure.path)));
        return StartResult::UnusableKey;
    }
    // Before a downgrade is asked about: what cannot be written cannot be
    // installed either.
    if (!WriteProbe::tryDirectory(rootPath, &unwritableError)) {
        unwritableDir = rootPath;
        return StartResult::NotWritable;
    }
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
    if (directory.isEmpty()) {
        RunFailure noDirectory;
        noDirectory.kind = RunFailure::Kind::NoTemporaryDirectory;
        noDirectory.path = temporaryBase();
        return refuseStart(StartResult::NoTemporaryDirectory, noDirectory);
    }

    openLog();
    tempDir = directory;
    stopText.clear();
    lastFailure = RunFailure();
    lastStreamError.clear();
    stopRequested = false;
    if (resumes) {
        emit message(QStringLiteral("Previous update session for v. %1 found").arg(stored.version));
        beginDownload(true);
    } else if (recorded) {
        emit message(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                         .arg(stored.version, stored.dir));
        setPhase(Phase::RemovingOldDownload);
        removal->start(record, stored);
    } else {
        beginDownload(false);
    }
    return StartResult::Started;
}

UpdateRun::StartResult UpdateRun::refuseStart(StartResult result, const RunFailure &failure)
{
    lastFailure = failure;
    refusalText = FailureText::sentence(failure, request.version);
    return result;
}

void UpdateRun::openLog()
{
    // The first start of a program run begins its log file.
    if (!logFile.isOpen() && logFile.open(rootPath, this)) {
        // How the version was chosen, once, at the head of the log.
        for (const QString &note : std::as_const(request.notes))
            emit message(note);
    }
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
    beginDownload(false);
}

RunFailure UpdateRun::unusableKey() const
{
    const SessionSettings::TrustedKeys keys =
        SessionSettings::readTrustedKeys(rootFilePath(QStringLiteral("update.ini")));
    RunFailure failure;
    if (keys.unusable.isEmpty())
        return failure;
    failure.kind = RunFailure::Kind::UnusableKey;
    failure.path = keys.unusable;
    failure.builtIn = keys.unusableBuiltIn;
    failure.detail =
        QStringLiteral("unusable publickey %1").arg(FailureText::shortKey(keys.unusable));
    return failure;
}

void UpdateRun::beginDownload(bool resumed)
{
    resumedDownload = resumed;
    // update.ini may have changed while an old download was removed.
    const RunFailure keyFailure = unusableKey();
    if (keyFailure.kind != RunFailure::Kind::None) {
        fail(keyFailure, FailureText::sentence(keyFailure, request.version));
        return;
    }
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
        RunFailure failure;
        failure.kind = RunFailure::Kind::NoMirrorListed;
        failure.path = QStringLiteral("mirrors.ini");
        fail(failure, QStringLiteral("No mirrors found in mirrors.ini"));
    }
}

void UpdateRun::probeListDirectories()
{
    // Queued from the start of the check: the run may have ended since.
    if (currentPhase != Phase::Checking || !session)
        return;
    // The session's verified copy: reading the list again would cost the event loop a
    // parse and hold every entry's keys a second time (tens of MB for 100,000 files).
    const ProductFileList &files = session->fileMarks();
    const QDir root(rootPath);
    const QString rootDirectory = root.absolutePath();
    QSet<QString> seen;
    QSet<QString> probed;
    // Entries of one directory follow each other in a list: the directory
    // of a name that begins as the one before it is the one just looked at.
    QStringView previousParent;
    bool previousKnown = false;
    for (int i = 0; i < files.getSize(); ++i) {
        const QString &installed = files.installedName(i);
        const qsizetype slash = installed.lastIndexOf(QLatin1Char('/'));
        // With its "/": "a" and "/a" have different parents.
        const QStringView parent = QStringView(installed).first(slash + 1);
        const QStringView last = QStringView(installed).sliced(slash + 1);
        // A last part that resolving folds away says nothing of its parent.
        const bool plainLast =
            !last.isEmpty() && last != QLatin1String(".") && last != QLatin1String("..");
        if (previousKnown && plainLast && parent == previousParent)
            continue;
        previousParent = parent;
        previousKnown = plainLast;
        QString directory = QFileInfo(root.absoluteFilePath(installed)).absolutePath();
        if (seen.contains(directory))
            continue;
        seen.insert(directory);
        // A directory still to be made is made in its nearest existing parent.
        while (directory.size() > rootDirectory.size() && !QFileInfo(directory).isDir())
            directory = QFileInfo(directory).absolutePath();
        if (probed.contains(directory))
            continue;
        probed.insert(directory);
        QString error;
        if (!WriteProbe::tryDirectory(directory, &error)) {
            stopUnwritable(directory, error);
            return;
        }
    }
}

void UpdateRun::stopUnwritable(const QString &directory, const QString &error)
{
    stopText = WriteProbe::refusalText(directory, error);
    releaseSession();
    emit message(stopText);
    // Made for this run, the directory holds just the list: it goes, and so
    // does the record that would name it. A resumed download stays for a
    // start once the directory takes files.
    if (!resumedDownload) {
        (void)QDir(tempDir).removeRecursively();
        record.remove();
    }
    onDownloadCancelled();
}

bool UpdateRun::confirmVersion()
{
    int installed = 0;
    QString installedType;
    refusalText.clear();
    if (!InstalledVersion(rootPath).read(&installed, &installedType) ||
        installedType != request.clientType || request.version >= installed)
        return true;
    const QString text = tr("Version %1 is older than the installed version %2. Install it anyway?")
                             .arg(request.version)
                             .arg(installed);
    // Unattended, nobody can confirm it.
    if (questions && questions->askYesNo(text))
        return true;
    refusalText = text;
    return false;
}

QString UpdateRun::temporaryBase() const
{
    // An installation whose products do not fit in the system's temporary
    // folder names another one; on the installation's own file system the
    // files are then moved into place instead of copied.
    QSettings updateIni(rootFilePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    const QString configured = updateIni.value(QStringLiteral("update/tempdir")).toString();
    return configured.isEmpty() ? QDir::tempPath() : QDir(rootPath).absoluteFilePath(configured);
}

QString UpdateRun::createTemporaryDirectory() const
{
    QString base = temporaryBase();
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
    connect(session, &ProductDownloadSession::mirrorAbandoned, this, &UpdateRun::mirrorAbandoned);
    connect(session, &ProductDownloadSession::streamFailed, this,
            [this](int, const QString &reason) { lastStreamError = reason; });
    connect(session, &ProductDownloadSession::downloadFinished, this,
            &UpdateRun::onDownloadFinished);
    // Either keeps its record and files for the next start.
    connect(session, &ProductDownloadSession::cancelled, this, &UpdateRun::onDownloadCancelled);
    connect(session, &ProductDownloadSession::failed, this, &UpdateRun::onDownloadFailed);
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
    // What the session of a long list frees goes back to the system: left
    // in this thread's arena it would sit beside the install, which reads
    // the list again on a thread of its own.
    connect(session, &QObject::destroyed, this, [] { malloc_trim(0); });
    session->deleteLater();
    session = nullptr;
}

void UpdateRun::onDownloadFinished()
{
    listVerified = session && session->isListVerified();
    listContent = session ? session->listContent() : QByteArray();
    upToDate = session ? session->upToDateInPlace() : QBitArray();
    // Read from those bytes already: the install need not read them again.
    listEntries = session ? ProductFileList(session->fileMarks()) : ProductFileList();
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

void UpdateRun::onDownloadFailed(const QString &reason)
{
    RunFailure failure;
    QString logLine = QStringLiteral("Download failed: %1").arg(reason);
    switch (session ? session->failure() : ProductDownloadSession::Failure::None) {
    case ProductDownloadSession::Failure::RefusedForSafety:
        failure.kind = session->isFileRefusal() ? RunFailure::Kind::FileRefusedForSafety
                                                : RunFailure::Kind::RefusedForSafety;
        failure.detail = session->refusal();
        logLine = QStringLiteral("Refused for safety: %1").arg(failure.detail);
        break;
    case ProductDownloadSession::Failure::DownloadDirectory:
        failure.kind = RunFailure::Kind::DownloadDirectory;
        failure.path = tempDir;
        failure.detail = reason;
        break;
    case ProductDownloadSession::Failure::NotEnoughSpace: {
        failure.kind = RunFailure::Kind::NotEnoughSpace;
        failure.path = tempDir;
        failure.detail = reason;
        const MarkedFileList &files = session->fileMarks();
        failure.needed =
            files.totalSize > files.downloadedSize ? files.totalSize - files.downloadedSize : 0;
        (void)freeSpaceOf(tempDir, &failure.available);
        break;
    }
    case ProductDownloadSession::Failure::None:
    case ProductDownloadSession::Failure::AllMirrorsFailed:
        failure.kind = RunFailure::Kind::NoMirrorReachable;
        failure.detail = lastStreamError;
        break;
    }
    fail(failure, logLine);
}

void UpdateRun::applyDownload(const QString &productIni)
{
    installedList = productIni;
    installer->setListContent(listContent);
    installer->setUpToDate(upToDate);
    installer->setListEntries(std::exchange(listEntries, ProductFileList()));
    installer->start(questions, tempDir, productIni, rootPath, listVerified);
}

void UpdateRun::stopInstalling()
{
    stopRequested = isInstalling();
    installer->stop();
}

void UpdateRun::onApplied(bool applied, int failedCount, const QString &firstFailure,
                          const QString &writeFailure)
{
    emit message(QStringLiteral("Updated files copied"));
    // The record and the download stay: the next start installs again from
    // them.
    RunFailure failure;
    if (!applied) {
        failure.kind = RunFailure::Kind::InstallListUnreadable;
        failure.path = installedList;
        fail(failure, QStringLiteral("Update failed: unable to read %1").arg(installedList));
        return;
    }
    if (!writeFailure.isEmpty()) {
        failure.kind = RunFailure::Kind::InstallNotDurable;
        failure.detail = writeFailure;
        fail(failure, writeFailure);
        return;
    }
    if (failedCount > 0) {
        failure.kind =
            stopRequested ? RunFailure::Kind::InstallStopped : RunFailure::Kind::InstallFailed;
        failure.count = failedCount;
        failure.detail = firstFailure;
        if (!installer->firstFailedFile().isEmpty()) {
            failure.file = QDir(rootPath).relativeFilePath(installer->firstFailedFile());
            failure.fileReason = installer->firstFailureReason();
        }
        fail(failure, QStringLiteral("Update failed: %1 file(s) not installed").arg(failedCount) +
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

void UpdateRun::fail(const RunFailure &failure, const QString &logLine)
{
    releaseSession();
    lastFailure = failure;
    emit message(logLine);
    setPhase(Phase::Failed);
    emit failed(FailureText::sentence(failure, request.version));
}

void UpdateRun::setPhase(Phase phase)
{
    if (phase == currentPhase)
        return;
    currentPhase = phase;
    emit phaseChanged(phase);
    // The list has just been read and nothing is fetched before its check
    // ends: what the list installs into must take files first. Queued, so
    // that the session is not ended inside its own report.
    if (phase == Phase::Checking)
        QMetaObject::invokeMethod(this, &UpdateRun::probeListDirectories, Qt::QueuedConnection);
}

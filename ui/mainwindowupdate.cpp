// The update driver of the main window: the start button, the session record
// in "update.ini", the temporary directory and the finishing of an update.
#include "ui/mainwindow.h"

#include "session/directoryupdate.h"
#include "session/productdownloadsession.h"
#include "transfer/directorycleanup.h"
#include "ui/questionboxes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString temporaryPrefix = QStringLiteral("korvalink_temp_");

// "dir" of the record comes from a file anyone with access to the
// installation may edit, and it is emptied recursively: only a directory
// this updater made (by name, kind and owner) is taken for a record.
bool isOurTemporaryDirectory(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           QFileInfo(path).fileName().startsWith(temporaryPrefix);
}

// Removes the emptied directory through its parent: -1 when the parent
// cannot be entered (nothing tried), else 1 on success and 0 on failure.
int removeEmptiedDirectory(const QString &path)
{
    const QFileInfo info(path);
    QDir parent = info.absoluteDir();
    if (!parent.exists() || !parent.isReadable())
        return -1;
    return parent.rmdir(info.fileName()) ? 1 : 0;
}
} // namespace

QString MainWindow::rootFilePath(const QString &name) const
{
    return QDir(rootPath).absoluteFilePath(name);
}

void MainWindow::on_startButton_clicked()
{
    if (finished) {
        // Nobody to tell when the client does not start; the updater is done.
        (void)QProcess::startDetached(rootPath + QLatin1Char('/') + getClientBinaryName(),
                                      QStringList());
        close();
        return;
    }

    if (!QFileInfo::exists(rootFilePath(QStringLiteral("mirrors.ini")))) {
        showBox(QMessageBox::Critical, tr("Error"),
                tr("%1 is missing, cannot proceed.").arg(QStringLiteral("mirrors.ini")));
        if (isUnattended())
            QCoreApplication::exit(2);
        return;
    }

    QString recordVersion;
    QString recordDir;
    QString recordType;
    if (getExistingUpdateData(QString(), &recordVersion, &recordType, &recordDir)) {
        // A record without a type leaves the one we were started with.
        if (!recordType.isEmpty())
            clientType = recordType;
        if (recordVersion == QString::number(version)) {
            onAppendText(
                QStringLiteral("Previous update session for v. %1 found").arg(recordVersion));
        } else {
            onAppendText(QStringLiteral("Cleanup previous session (v. %1, %2) files...")
                             .arg(recordVersion, recordDir));
            cleanupDirectory(recordDir);
            QFile::remove(
                rootFilePath(QStringLiteral("session_") + recordVersion + QStringLiteral(".ini")));
            const int removed = removeEmptiedDirectory(recordDir);
            if (removed >= 0)
                onAppendText(removed ? QStringLiteral("Ok")
                                     : QStringLiteral("Failed to remove directory"));
            recordVersion.clear();
            recordDir.clear();
            cleanupCurrentUpdateDataIniFile();
        }
    }

    if (session)
        return;

    QString directory = recordDir;
    if (directory.isEmpty()) {
        directory = createTemporaryDirectory();
        if (directory.isEmpty()) {
            showBox(QMessageBox::Warning, tr("Error"), tr("Unable to get temp directory."));
            if (isUnattended())
                QCoreApplication::exit(2);
            return;
        }
    }

    session = new ProductDownloadSession(rootPath);
    connect(session, &ProductDownloadSession::progressCount, this, &MainWindow::onProgressCount);
    connect(session, &ProductDownloadSession::processCancelled, this,
            &MainWindow::onProcessCancelled);
    connect(session, &ProductDownloadSession::downloadFinished, this,
            &MainWindow::onUpdateFinished);
    connect(session, &ProductDownloadSession::message, this, &MainWindow::onAppendText);

    elapsedTicks = 0;
    timerId = startTimer(1000);
    startButton->setEnabled(false);

    const bool resumed = !recordVersion.isEmpty();
    if (recordVersion.isEmpty())
        recordVersion = QString::number(version);

    ProductDownloadSession::InitialParameters parameters;
    parameters.clientType = clientType;
    parameters.version = recordVersion;
    parameters.mirrorsIniPath = rootFilePath(QStringLiteral("mirrors.ini"));
    parameters.updateIniPath = rootFilePath(QStringLiteral("update.ini"));
    parameters.downloadDirectory = directory;
    parameters.resumed = resumed;
    parameters.defaultStreamCount = 4;
    parameters.sessionIniPath =
        rootFilePath(QStringLiteral("session_") + recordVersion + QStringLiteral(".ini"));

    // Recorded before anything is fetched, so that a closed or killed
    // updater resumes in the same directory.
    modifyUpdateData(recordVersion, directory);
    tempDir = directory;

    if (session->initialize(parameters)) {
        session->startUpdate();
    } else {
        onAppendText(QStringLiteral("No mirrors found in mirrors.ini"));
        onProcessCancelled();
    }
}

QString MainWindow::createTemporaryDirectory() const
{
    QString base = QDir::tempPath();
    if (base.isEmpty())
        return QString();
    base = QDir(base).absolutePath();
    QDir().mkpath(base);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += temporaryPrefix;
    for (int n = 0; n < 1000; ++n) {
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

bool MainWindow::getExistingUpdateData(QString root, QString *version, QString *type, QString *dir)
{
    if (root.isEmpty())
        root = rootPath;
    QSettings settings(QDir(root).absoluteFilePath(QStringLiteral("update.ini")),
                       QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    const QString storedVersion = settings.value(QStringLiteral("version")).toString();
    const QString storedDir = settings.value(QStringLiteral("dir")).toString();
    const QString storedType = settings.value(QStringLiteral("type")).toString();
    // Version and type become parts of file names: a slash would lead them
    // out of their directories.
    if (storedVersion.isEmpty() || storedDir.isEmpty() ||
        storedVersion.contains(QLatin1Char('/')) || storedType.contains(QLatin1Char('/')) ||
        !isOurTemporaryDirectory(storedDir))
        return false;
    if (version)
        *version = storedVersion;
    if (type)
        *type = storedType;
    if (dir)
        *dir = storedDir;
    return true;
}

void MainWindow::modifyUpdateData(const QString &version, const QString &dir)
{
    QSettings settings(rootFilePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("current"));
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("type"), clientType);
}

void MainWindow::cleanupCurrentUpdateDataIniFile()
{
    QSettings settings(rootFilePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    settings.remove(QStringLiteral("current"));
}

void MainWindow::cleanupCurrentUpdateFiles()
{
    QString recordVersion;
    QString recordDir;
    if (!getExistingUpdateData(QString(), &recordVersion, nullptr, &recordDir))
        return;
    cleanupDirectory(recordDir);
    QFile::remove(
        rootFilePath(QStringLiteral("session_") + recordVersion + QStringLiteral(".ini")));
    (void)removeEmptiedDirectory(recordDir);
    cleanupCurrentUpdateDataIniFile();
}

void MainWindow::onUpdateFinished()
{
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    // The session is still inside the signal that brought us here.
    if (session) {
        session->deleteLater();
        session = nullptr;
    }
    if (copyTemporaryOnly())
        removeTemporaryOnly();
    finished = true;
    startButton->setText(tr("Start Korvalink"));
    startButton->setEnabled(true);
    if (isUnattended())
        close();
}

bool MainWindow::copyTemporaryOnly()
{
    onAppendText(QStringLiteral("Copy updated files..."));
    DirectoryUpdate update;
    connect(&update, &DirectoryUpdate::message, this, &MainWindow::onAppendText,
            Qt::DirectConnection);
    connect(&update, &DirectoryUpdate::progress, this, &MainWindow::onProgressUpdate,
            Qt::DirectConnection);
    onProgressUpdate(0, 1);
    QuestionBoxes boxes(this);
    const bool applied = update.updateContent(
        isUnattended() ? nullptr : &boxes, tempDir,
        tempDir + QLatin1Char('/') + clientType + QStringLiteral(".ini"), rootPath);
    onAppendText(QStringLiteral("Updated files copied"));
    return applied;
}

void MainWindow::removeTemporaryOnly()
{
    onAppendText(QStringLiteral("Remove temporary files..."));
    cleanupCurrentUpdateFiles();
    onAppendText(QStringLiteral("Temporary files removed."));
    onAppendText(QStringLiteral("Update finished, version: %1").arg(version));
}

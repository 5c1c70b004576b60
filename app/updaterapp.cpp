#include "app/updaterapp.h"

#include "app/commandlineoptions.h"
#include "app/metatypes.h"
#include "app/unattendedboxcloser.h"
#include "core/applicationfiles.h"
#include "core/randomgenerator.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <memory>

namespace
{
// Unattended, nobody may be there to close a start-up box.
constexpr int unattendedBoxMs = 5000;

// A start-up error: a box for the person, and standard error for a script.
int refuseStart(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    QMessageBox::critical(nullptr, QObject::tr("Error"), text, QMessageBox::Ok);
    return 1;
}
} // namespace

int runUpdater(int argc, char **argv)
{
    registerMetaTypes();
    seedRandomGenerator(static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()));

    QApplication application(argc, argv);

    const QString locale = QLocale::system().name();
    // A catalogue that is not found leaves its translator empty: no error.
    QTranslator programTranslator;
    (void)programTranslator.load(QStringLiteral(":/i18n/update_") + locale);
    QCoreApplication::installTranslator(&programTranslator);
    QTranslator toolkitTranslator;
    (void)toolkitTranslator.load(QStringLiteral("translations/qt_") + locale);
    QCoreApplication::installTranslator(&toolkitTranslator);
    // Qt's own texts (Yes, No, OK, Retry, ...) from the system's catalogue.
    QTranslator systemToolkitTranslator;
    (void)systemToolkitTranslator.load(QStringLiteral("qtbase_") + locale,
                                       QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    QCoreApplication::installTranslator(&systemToolkitTranslator);

    // Both sizes always: Qt adds the @2x picture by itself only on a
    // high-density screen, and desktops ask for large icons on any screen.
    QIcon logo;
    logo.addFile(QStringLiteral(":/images/korvalink_logo.png"));
    logo.addFile(QStringLiteral(":/images/korvalink_logo@2x.png"));
    QApplication::setWindowIcon(logo);

    // Asked for the unattended mode, the start-up boxes close by themselves,
    // also when the defaults cannot be found and the mode is never set.
    std::unique_ptr<UnattendedBoxCloser> boxCloser;
    if (isUnattendedCommandLine(QCoreApplication::arguments()))
        boxCloser = std::make_unique<UnattendedBoxCloser>(unattendedBoxMs);

    UpdateRequest options;
    const QString refusal = parseCommandLineOptions(&options, QString());
    if (!refusal.isEmpty())
        return refuseStart(refusal);

    // Two updaters on one installation would both write "update.ini" and the
    // installed files. The lock of a killed updater names a dead process and
    // is taken over; a running one is never presumed stale by age.
    const QString root = getAppRootPath();
    QLockFile lock(QDir(root).absoluteFilePath(QStringLiteral("update.lock")));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError)
        return refuseStart(QObject::tr("Another update is already running in %1.")
                               .arg(QDir::toNativeSeparators(root)));
    boxCloser.reset();

    removeOldFiles(root);

    MainWindow window(options);
    window.show();
    if (options.mode == UpdateRequest::Mode::Unattended)
        QTimer::singleShot(200, &window, &MainWindow::startUpdate);

    return application.exec();
}

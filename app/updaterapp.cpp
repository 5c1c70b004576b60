#include "app/updaterapp.h"

#include "app/commandlineoptions.h"
#include "app/consoleline.h"
#include "app/defaultversion.h"
#include "app/metatypes.h"
#include "app/stopsignals.h"
#include "app/unattendedboxcloser.h"
#include "app/unattendedupdate.h"
#include "buildsettings.h"
#include "core/applicationfiles.h"
#include "core/randomgenerator.h"
#include "run/exitcode.h"
#include "run/writeprobe.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace
{
// Unattended, nobody may be there to close a start-up box.
constexpr int unattendedBoxMs = 5000;

// Qt's glib event loop holds timers back while any socket stays readable,
// which a download keeps one: timers, the streams' among them, then wait up to
// 100 ms and the download slows. Qt's own loop does not. Chosen while the
// application object is made, and not passed on to the client started later.
template <typename Application> std::unique_ptr<Application> makeApplication(int &argc, char **argv)
{
    const char *const noGlib = "QT_NO_GLIB";
    const bool chosenHere = !qEnvironmentVariableIsSet(noGlib);
    if (chosenHere)
        qputenv(noGlib, "1");
    auto application = std::make_unique<Application>(argc, argv);
    if (chosenHere)
        qunsetenv(noGlib);
    return application;
}

QStringList argumentList(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

// Without any of these the window cannot be shown: Qt would abort.
bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

int refuseWithoutDisplay()
{
    printLine(stderr, QStringLiteral("update needs a display for its window (DISPLAY or "
                                     "WAYLAND_DISPLAY is not set).\n"
                                     "To update without one, run it unattended: "
                                     "update --nouser TYPE VERSION"));
    return exitCodeValue(ExitCode::Refused);
}

// The program's catalogue and the toolkit's, for the application's lifetime.
class Translations
{
public:
    Translations()
    {
        const QString locale = QLocale::system().name();
        // A catalogue that is not found leaves its translator empty: no error.
        (void)program.load(QStringLiteral(":/i18n/update_") + locale);
        QCoreApplication::installTranslator(&program);
        (void)toolkit.load(QStringLiteral("translations/qt_") + locale);
        QCoreApplication::installTranslator(&toolkit);
        // Qt's own texts (Yes, No, OK, Retry, ...) from the system's catalogue.
        (void)systemToolkit.load(QStringLiteral("qtbase_") + locale,
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        QCoreApplication::installTranslator(&systemToolkit);
    }

private:
    QTranslator program;
    QTranslator toolkit;
    QTranslator systemToolkit;
};

// Two updaters on one installation would both write "update.ini" and the
// installed files. The lock of a killed updater names a dead process and is
// taken over; a running one is never presumed stale by age. Without the lock
// no update runs: one that cannot make it could not write the update either.
// Returns the refusal and its exit code in *code, or an empty text when the
// lock is ours.
QString lockInstallation(QLockFile *lock, const QString &root, ExitCode *code)
{
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        const int lockErrno = errno;
        if (lock->error() == QLockFile::LockFailedError) {
            *code = ExitCode::Refused;
            return QObject::tr("Another update is already running in %1.")
                .arg(QDir::toNativeSeparators(root));
        }
        // The lock does not say why; the directory does, when it refuses.
        QString error;
        if (WriteProbe::tryDirectory(root, &error))
            error = QString::fromLocal8Bit(std::strerror(lockErrno));
        *code = ExitCode::Cancelled;
        return WriteProbe::refusalText(root, error);
    }
    // Made through the umask: nobody else may write who holds it.
    (void)::chmod(QFile::encodeName(lock->fileName()).constData(), 0644);
    return QString();
}

// Asked for by "--nouser" alone when only the second version query answers:
// the run is interactive after all and wants its window.
constexpr int needsWindow = -1;

// Unattended: no widget at all, refusals and warnings only on standard error.
// Returns needsWindow, with the completed command line, when the run turned
// out interactive and a display is there.
int runUnattended(int argc, char **argv, CommandLine *completed)
{
    const auto application = makeApplication<QCoreApplication>(argc, argv);
    const Translations translations;
    // Read again: its texts are translated now.
    CommandLine line = parseCommandLine(QCoreApplication::arguments());
    const QString refusal = completeFromVersionServer(&line);
    if (!refusal.isEmpty()) {
        printLine(stderr, refusal);
        return exitCodeValue(ExitCode::Refused);
    }
    // "--nouser" alone that found its version only on the second query.
    if (!line.request.isUnattended()) {
        if (!hasDisplay())
            return refuseWithoutDisplay();
        *completed = line;
        return needsWindow;
    }

    const QString root = getAppRootPath();
    QLockFile lock(QDir(root).absoluteFilePath(QStringLiteral("update.lock")));
    ExitCode refused = ExitCode::Refused;
    const QString busy = lockInstallation(&lock, root, &refused);
    if (!busy.isEmpty()) {
        printLine(stderr, busy);
        return exitCodeValue(refused);
    }
    removeOldFiles(root);

    UnattendedUpdate update(line.request, root);
    // From the event loop, so that what the run reports finds the loop
    // running; there is no window to wait for.
    QTimer::singleShot(0, &update, &UnattendedUpdate::start);
    const int status = application->exec();
    update.logEnd(status);
    return status;
}

// A start-up error: a box for the person, and standard error for a script.
int refuseStart(const QString &text, ExitCode code = ExitCode::Refused)
{
    printLine(stderr, text);
    QMessageBox::critical(nullptr, QObject::tr("Error"), text, QMessageBox::Ok);
    return exitCodeValue(code);
}

// completed: a command line whose version query is done already, or null.
int runWithWindow(int argc, char **argv, const CommandLine *completed)
{
    const auto application = makeApplication<QApplication>(argc, argv);
    const Translations translations;
    // Read again: its texts are translated now.
    CommandLine line = completed ? *completed : parseCommandLine(QCoreApplication::arguments());

    // Both sizes always: Qt adds the @2x picture by itself only on a
    // high-density screen, and desktops ask for large icons on any screen.
    QIcon logo;
    logo.addFile(QStringLiteral(":/images/korvalink_logo.png"));
    logo.addFile(QStringLiteral(":/images/korvalink_logo@2x.png"));
    QApplication::setWindowIcon(logo);

    // Asked for the unattended mode, the start-up boxes close by themselves,
    // also when the defaults cannot be found and the mode is never set.
    std::unique_ptr<UnattendedBoxCloser> boxCloser;
    if (line.asksUnattended())
        boxCloser = std::make_unique<UnattendedBoxCloser>(unattendedBoxMs);

    if (!completed) {
        const QString refusal = completeFromVersionServer(&line);
        if (!refusal.isEmpty())
            return refuseStart(refusal);
    }

    const QString root = getAppRootPath();
    QLockFile lock(QDir(root).absoluteFilePath(QStringLiteral("update.lock")));
    ExitCode refused = ExitCode::Refused;
    const QString busy = lockInstallation(&lock, root, &refused);
    if (!busy.isEmpty())
        return refuseStart(busy, refused);
    boxCloser.reset();

    removeOldFiles(root);

    MainWindow window(line.request);
    // A logout or a kill stops the update as a close would, without a question.
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::received, &window,
                     [&window](int number) { window.stopForSignal(StopSignals::nameOf(number)); });
    window.show();

    return application->exec();
}
} // namespace

int runUpdater(int argc, char **argv)
{
    // Help and version need no application object, no window, no network;
    // the mode tells whether a window is needed.
    const CommandLine line = parseCommandLine(argumentList(argc, argv));
    if (line.action == CommandLine::Action::Help) {
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return exitCodeValue(ExitCode::Done);
    }
    if (line.action == CommandLine::Action::Version) {
        printLine(stdout, QStringLiteral("update " KVL_PROJECT_VERSION));
        return exitCodeValue(ExitCode::Done);
    }

    registerMetaTypes();
    seedRandomGenerator(static_cast<unsigned int>(QDateTime::currentSecsSinceEpoch()));

    // A scripted run needs no window, with a display or without.
    if (line.asksUnattended()) {
        CommandLine completed;
        const int status = runUnattended(argc, argv, &completed);
        if (status != needsWindow)
            return status;
        return runWithWindow(argc, argv, &completed);
    }
    if (!hasDisplay())
        return refuseWithoutDisplay();
    return runWithWindow(argc, argv, nullptr);
}

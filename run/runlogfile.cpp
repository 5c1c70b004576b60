/*
 * Keeps a log of update runs on disk. open() moves the last log aside, writes a header and
 * connects to the run's signals; from then on each message passes through write() into a buffer
 * that flush() empties into the file. The same signals fill one Summary per run, from beginRun()
 * to endRun(). summaryDue is set when a run begins and cleared when its summary is written, so a
 * run gets one summary line at most, be it from endRun(), from a caller that knows the exit code,
 * or from the destructor.
 */
#include "run/runlogfile.h"

#include "core/passwordredaction.h"
#include "download/sessionsettings.h"
#include "run/updaterun.h"

#include "buildsettings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// Set by explicit calls after a rename or an open, because the mode a file is created with depends
// on the process's umask.
constexpr mode_t logFileMode = 0644;
// Written at once beyond this, not only at the end of the turn.
constexpr qsizetype flushAbove = 64 * 1024;

// Makes the ends of each argument visible in the header: an empty one becomes "", and say "x"
// becomes "say \"x\"".
QString quoted(const QString &argument)
{
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) &&
        !argument.contains(QLatin1Char('"')))
        return argument;
    return QLatin1Char('"') + QString(argument).replace(QLatin1Char('"'), QStringLiteral("\\\"")) +
           QLatin1Char('"');
}

// Gives each mirror as "name url". The URLs are still as configured here; passwords go when
// write() takes the header.
QStringList mirrorsOf(const QString &rootPath, int version)
{
    SessionSettings::Sources sources;
    sources.mirrorsIniPath = QDir(rootPath).absoluteFilePath(QStringLiteral("mirrors.ini"));
    sources.version = QString::number(version);
    QString unused;
    QStringList mirrors;
    for (const SessionSettings::Mirror &mirror : SessionSettings::read(sources, &unused).mirrors)
        mirrors << mirror.name + QLatin1Char(' ') + mirror.url;
    return mirrors;
}
} // namespace

RunLogFile::RunLogFile(QObject *parent) : QObject(parent) {}

RunLogFile::~RunLogFile()
{
    // Covers a run still under way and one whose held summary never got its exit code; -1 leaves
    // the code out of the line.
    if (summaryDue)
        writeSummary(-1);
    // A flush still queued is dropped together with this object, so what is pending has to be
    // written now.
    flush();
}

bool RunLogFile::open(const QString &rootPath, const UpdateRun *run)
{
    // A second call repeats the first one's answer; rotating again would move the log in use over
    // the previous one.
    if (tried)
        return file.isOpen();
    tried = true;
    const QDir root(rootPath);
    const QString path = root.absoluteFilePath(QStringLiteral("update.log"));
    const QString previous = root.absoluteFilePath(QStringLiteral("update.log.1"));
    // rename(2) replaces the older copy in one step, also when it is a link.
    const QByteArray previousName = QFile::encodeName(previous);
    if (std::rename(QFile::encodeName(path).constData(), previousName.constData()) == 0)
        (void)::fchmodat(AT_FDCWD, previousName.constData(), logFileMode, AT_SYMLINK_NOFOLLOW);
    file.setFileName(path);
    // Truncate matters when the rename failed and the old log is still in place. After a failed
    // open nothing is connected, and write() drops its lines.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // Passwords are left out of it: support may read it, nobody else writes it.
    (void)::fchmod(file.handle(), logFileMode);
    const QStringList arguments =
        QCoreApplication::instance() ? QCoreApplication::arguments() : QStringList();
    write(header(QStringLiteral(KVL_PROJECT_VERSION), arguments, run->clientType(), run->version(),
                 mirrorsOf(rootPath, run->version())));
    follow(run);
    // Sets summaryDue, so the first Connecting phase does not begin the run a second time.
    beginRun();
    return true;
}

void RunLogFile::follow(const UpdateRun *run)
{
    connect(run, &UpdateRun::message, this, &RunLogFile::write);
    connect(run, &UpdateRun::phaseChanged, this, [this](UpdateRun::Phase phase) {
        switch (phase) {
        case UpdateRun::Phase::RemovingOldDownload:
        case UpdateRun::Phase::Connecting:
            // A start again after an end.
            if (!summaryDue)
                beginRun();
            break;
        default:
            break;
        }
        // Comes after beginRun(), which clears the flag.
        downloading = phase == UpdateRun::Phase::Downloading;
    });
    connect(run, &UpdateRun::progress, this, [this](quint64 done, quint64) {
        if (!downloading)
            return;
        // The first report of the download is the base: after reports of 700 and 1000, 300 bytes
        // count as fetched.
        if (downloadBase < 0)
            downloadBase = qint64(done);
        else if (done > quint64(downloadBase))
            summary.bytesFetched = done - quint64(downloadBase);
    });
    connect(run, &UpdateRun::fileProgress, this,
            [this](int done, int) { summary.filesInstalled = done; });
    connect(run, &UpdateRun::finished, this, [this] { endRun(QStringLiteral("finished")); });
    connect(run, &UpdateRun::cancelled, this, [this] { endRun(QStringLiteral("cancelled")); });
    connect(run, &UpdateRun::failed, this, [this] { endRun(QStringLiteral("failed")); });
}

void RunLogFile::beginRun()
{
    summary = Summary();
    // Stands unless endRun() replaces it.
    summary.result = QStringLiteral("interrupted");
    summaryDue = true;
    downloadBase = -1;
    downloading = false;
    clock.start();
}

void RunLogFile::endRun(const QString &result)
{
    summary.result = result;
    // Taken here so that a held summary, written later, does not count the wait for its exit code.
    summary.elapsedMs = clock.elapsed();
    if (!summaryHeld)
        writeSummary(-1);
}

void RunLogFile::writeSummary(int exitCode)
{
    if (!summaryDue)
        return;
    summaryDue = false;
    // No end has set the time of such a run, so it is measured up to now.
    if (summary.result == QLatin1String("interrupted"))
        summary.elapsedMs = clock.elapsed();
    summary.exitCode = exitCode;
    write(summaryLine(summary));
    // The program may end right after it.
    flush();
}

QString RunLogFile::header(const QString &updaterVersion, const QStringList &arguments,
                           const QString &clientType, int version, const QStringList &mirrors)
{
    QStringList words;
    for (const QString &argument : arguments)
        words << quoted(argument);
    // One arg() call fills all places in a single pass, so a "%20" in a URL or argument is not
    // mistaken for a place marker.
    return QStringLiteral("update %1; command line: %2; %3 version %4; mirrors: %5")
        .arg(updaterVersion, words.join(QLatin1Char(' ')), clientType, QString::number(version),
             mirrors.isEmpty() ? QStringLiteral("none") : mirrors.join(QStringLiteral(", ")));
}

QString RunLogFile::summaryLine(const Summary &summary)
{
    QString text = QStringLiteral("Summary: ") + summary.result;
    if (summary.exitCode >= 0)
        text += QStringLiteral(", exit code %1").arg(summary.exitCode);
    text += QStringLiteral(", %1 bytes fetched, %2 files installed, %3 s")
                .arg(summary.bytesFetched)
                .arg(summary.filesInstalled)
                .arg(double(summary.elapsedMs) / 1000.0, 0, 'f', 1);
    return text;
}

void RunLogFile::write(const QString &line)
{
    if (!file.isOpen())
        return;
    // Formatting the time costs more than the rest of a line: once a second.
    const qint64 second = QDateTime::currentSecsSinceEpoch();
    if (second != stampSecond) {
        stampSecond = second;
        stampText =
            QDateTime::fromSecsSinceEpoch(second, Qt::UTC).toString(Qt::ISODate).toUtf8() + ' ';
    }
    // Done on the whole text before it is split into lines.
    const QString shown = withoutUrlPasswords(line);
    // "2026-12-19T03:56:06Z text", for each line of the text.
    for (const QStringView part : QStringView(shown).tokenize(QLatin1Char('\n'))) {
        pending += stampText;
        // ASCII, as nearly every line is, is its own UTF-8: copied straight
        // into what is pending (a check of 100,000 files logs a line for
        // each); any other text is converted as it stands.
        const qsizetype start = pending.size();
        // One byte for each UTF-16 unit, exactly what ASCII needs; the loop then fills the space
        // without growing the buffer.
        pending.resize(start + part.size());
        char *out = pending.data() + start;
        bool ascii = true;
        for (const QChar ch : part) {
            if (ch.unicode() >= 0x80) {
                ascii = false;
                break;
            }
            *out++ = char(ch.unicode());
        }
        if (!ascii) {
            // Cuts off the partly filled space, back to just behind the stamp.
            pending.truncate(start);
            pending += part.toUtf8();
        }
        pending += '\n';
    }
    if (pending.size() >= flushAbove) {
        // A flush posted earlier may still arrive; it writes what has gathered since, or nothing.
        flush();
    } else if (!flushPosted) {
        // Behind whatever the turn has queued already: one write per turn.
        flushPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                flushPosted = false;
                flush();
            },
            Qt::QueuedConnection);
    }
}

void RunLogFile::flush()
{
    if (pending.isEmpty() || !file.isOpen())
        return;
    file.write(pending);
    file.flush();
    // Keeps its capacity for the next turn's lines.
    pending.resize(0);
}

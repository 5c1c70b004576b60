// The session alone against nginx, next to aria2c doing the same work with as
// many connections and checksum checks, in the same run; then the peak memory
// of a session over a list of 100,000 entries (in a child process of its own).
//
//   bench_session [--big-mb N] [--small-count N] [--memory-entries N] [--streams N] [--aria 0]
//   (a count of 0 skips that part)
//
// Each run also measures the longest gap between ticks of a 10 ms timer, during
// the downloads and during a check of the big files installed.

#include "core/randomgenerator.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/gapmeter.h"
#include "tests/support/sessiontestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>

#include <cstdio>

namespace
{
const QString version = "1";
const QString clientType = "client_linux_amd64";
int streams = 4;

struct Published {
    QString path; // below the version directory
    QString md5;
    qint64 size = 0;
};

// Writes the files and the list below root/version.
bool publish(const QString &root, const QList<Published> &files)
{
    QByteArray list = "[bin]\n";
    for (const Published &f : files)
        list += f.path.section('/', 1).toUtf8() + "=" + f.md5.toLatin1() +
                "::" + QByteArray::number(f.size) + "\n";
    return writeBytes(root + "/" + version + "/" + clientType + ".ini", list);
}

QList<Published> makeFiles(const QString &root, int count, qint64 size)
{
    QList<Published> files;
    for (int i = 0; i < count; ++i) {
        Published f{QString("bin/f%1").arg(i), QString(), size};
        f.md5 =
            makeTestFile(root + "/" + version + "/" + f.path, size, static_cast<quint32>(i + 1));
        if (f.md5.isEmpty())
            return {};
        files << f;
    }
    return files;
}

bool withAria = true;

struct SessionRun {
    double seconds = -1;
    qint64 longestGapMs = 0;
};

// The session to its end; with installFrom, the files there are installed
// first, so that the run is the check alone.
SessionRun runSession(const QString &work, const QString &mirrorUrl,
                      const QString &installFrom = QString())
{
    QDir(work).removeRecursively();
    SessionProbe probe(work);
    if (!installFrom.isEmpty()) {
        QDir().mkpath(probe.installDir());
        for (const QFileInfo &f : QDir(installFrom).entryInfoList(QDir::Files))
            QFile::copy(f.filePath(), probe.installDir() + "/" + f.fileName());
    }
    probe.setMirrors({{mirrorUrl, 1, 0}});
    probe.setUpdateIni("[update]\nstreams=" + QByteArray::number(streams) + "\n");
    probe.record = false;
    SessionRun run;
    QElapsedTimer timer;
    timer.start();
    GapMeter gaps;
    if (!probe.start(version, clientType) || !probe.waitForEnd(3600 * 1000) || probe.finished != 1)
        return run;
    // waitForEnd lingers 150 ms for stray reports; that is not the session's time.
    run.seconds = (timer.elapsed() - 150) / 1000.0;
    run.longestGapMs = gaps.longest;
    return run;
}

qint64 longestGapMs[2] = {0, 0}; // during downloads, during checks

void result(const char *name, double value)
{
    std::printf("RESULT %s %.4f\n", name, value);
    std::fflush(stdout);
}

double runAria(const QString &work, const QString &mirrorUrl, const QList<Published> &files)
{
    QByteArray input;
    for (const Published &f : files) {
        input += mirrorUrl.toUtf8() + version.toUtf8() + "/" + f.path.toUtf8() + "\n";
        input += "  out=" + f.path.toUtf8() + "\n  checksum=md5=" + f.md5.toLatin1() + "\n";
    }
    // One connection per file, streams at once, as the session.
    return timeAria(work, input, {"-j", QString::number(streams), "-x", "1", "-s", "1"});
}

void compare(const char *label, const QString &base, const QString &mirrorUrl,
             const QList<Published> &files)
{
    const SessionRun run = runSession(base + "/session", mirrorUrl);
    const double session = run.seconds;
    longestGapMs[0] = std::max(longestGapMs[0], run.longestGapMs);
    const double aria = withAria ? runAria(base + "/aria", mirrorUrl, files) : 0.0;
    std::printf("%-24s session %8.2f s   aria2c %8.2f s   ratio %.2f   longest event-loop gap "
                "%lld ms\n",
                label, session, aria, aria > 0 ? session / aria : 0.0,
                static_cast<long long>(run.longestGapMs));
    std::fflush(stdout);
    QDir(base + "/session").removeRecursively();
    QDir(base + "/aria").removeRecursively();
}

// Peak resident size of this process image in kB (VmHWM; getrusage would
// count the parent's pages from before exec).
long peakRssKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Starts the peak over from the present resident size.
void resetPeakRss()
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Child: a list of `entries` files, all installed but ten, fetched from nginx.
int memoryChild(int entries)
{
    QTemporaryDir work;
    const QString root = work.filePath("mirror");
    QByteArray list = "[bin]\n";
    SessionProbe probe(work.filePath("client"));
    for (int i = 0; i < entries; ++i) {
        const QByteArray content = QByteArray::number(i);
        const QString name = QString("file%1.dat").arg(i, 6, 10, QChar('0'));
        list += name.toUtf8() + "=" + md5Hex(content).toLatin1() +
                "::" + QByteArray::number(content.size()) + "\n";
        const QString target =
            i < 10 ? root + "/" + version + "/bin/" + name : probe.installDir() + "/" + name;
        if (!writeBytes(target, content))
            return 2;
    }
    writeBytes(root + "/" + version + "/" + clientType + ".ini", list);
    list.clear();
    list.squeeze();

    NginxServer web(root);
    if (!web.start()) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(web.errorString()));
        return 2;
    }
    const long setupPeak = peakRssKb();
    resetPeakRss();
    probe.record = false;
    probe.setMirrors({{web.baseUrl(), 1, 0}});
    probe.setUpdateIni("[update]\nstreams=4\n");
    if (!probe.start(version, clientType) || !probe.waitForEnd(3600 * 1000) || probe.finished != 1)
        return 3;
    std::printf("%-24s peak RSS while the session ran %.1f MB (making the test files: %.1f MB)\n",
                qPrintable(QString("c) %1 entries").arg(entries)), peakRssKb() / 1024.0,
                setupPeak / 1024.0);
    result("rss_entries_mb", peakRssKb() / 1024.0);
    return 0;
}

int argValue(const QStringList &args, const QString &name, int fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}
} // namespace

int main(int argc, char **argv)
{
    // The event loop the updater runs on (app/updaterapp.cpp); QT_NO_GLIB set
    // empty by hand measures Qt's glib loop instead.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    seedRandomGenerator(1);
    const QStringList args = app.arguments();
    if (args.contains("--memory-child"))
        return memoryChild(argValue(args, "--memory-child", 100000));

    const int bigMb = argValue(args, "--big-mb", 256);
    const int smallCount = argValue(args, "--small-count", 10000);
    const int entries = argValue(args, "--memory-entries", 100000);
    streams = qMax(1, argValue(args, "--streams", 4));
    withAria = argValue(args, "--aria", 1) != 0;

    QTemporaryDir work;
    if (bigMb > 0) {
        const QString root = work.filePath("big");
        const QList<Published> files = makeFiles(root, 4, qint64(bigMb) * 1024 * 1024);
        if (files.isEmpty() || !publish(root, files))
            return 2;
        NginxServer web(root);
        if (!web.start()) {
            std::fprintf(stderr, "nginx: %s\n", qPrintable(web.errorString()));
            return 2;
        }
        compare(qPrintable(QString("a) 4 x %1 MB").arg(bigMb)), work.path(), web.baseUrl(), files);
        const SessionRun check =
            runSession(work.filePath("check"), web.baseUrl(), root + "/" + version + "/bin");
        longestGapMs[1] = std::max(longestGapMs[1], check.longestGapMs);
        std::printf("%-24s session %8.2f s   longest event-loop gap %lld ms\n",
                    "   installed, checked", check.seconds,
                    static_cast<long long>(check.longestGapMs));
        QDir(work.filePath("check")).removeRecursively();
        QDir(root).removeRecursively();
    }
    if (smallCount > 0) {
        const QString root = work.filePath("small");
        const QList<Published> files = makeFiles(root, smallCount, 8 * 1024);
        if (files.isEmpty() || !publish(root, files))
            return 2;
        NginxServer web(root);
        if (!web.start()) {
            std::fprintf(stderr, "nginx: %s\n", qPrintable(web.errorString()));
            return 2;
        }
        compare(qPrintable(QString("b) %1 x 8 KB").arg(smallCount)), work.path(), web.baseUrl(),
                files);
    }
    result("gap_download_ms", static_cast<double>(longestGapMs[0]));
    result("gap_check_ms", static_cast<double>(longestGapMs[1]));
    if (entries <= 0)
        return 0;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(app.applicationFilePath(), {"--memory-child", QString::number(entries)});
    child.waitForFinished(3600 * 1000);
    return child.exitCode();
}

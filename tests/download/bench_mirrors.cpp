// Mirror sets against one another on the loopback, with the default retries
// and pauses (5, 15 s) and stall limit (60 s): a closed port and a silent
// server beside a good nginx, in either order, and nginx sites limited to 1,
// 5 and 20 MB/s per connection, slow one first and fast one first; one
// 200 MB file from two sites at 10 MB/s per connection, beside aria2c -s4 -x2
// over the same two.
//
// Then a big file handed to a site at 2 MB/s while a 20 MB/s one finishes
// the small ones: near the end the fast site fetches it as well.
//
//   bench_mirrors [--streams N] [--case all|dead|stall|speed|end|parts]
//
// Prints a line per case and "RESULT name seconds" lines for scripts/bench.

#include "core/randomgenerator.h"
#include "tests/fixtures/faultserver.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/support/sessiontestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace
{
const QString version = "1";
const QString clientType = "client_linux_amd64";
int streams = 4;

// count files of size bytes below root/version, and the list; the first
// of firstSize bytes when that is given.
bool publishFiles(const QString &root, int count, qint64 size, qint64 firstSize = 0)
{
    QByteArray list = "[bin]\n";
    for (int i = 0; i < count; ++i) {
        const QString path = QString("bin/f%1").arg(i);
        const qint64 bytes = i == 0 && firstSize > 0 ? firstSize : size;
        const QString md5 =
            makeTestFile(root + "/" + version + "/" + path, bytes, static_cast<quint32>(i + 1));
        if (md5.isEmpty())
            return false;
        list += path.section('/', 1).toUtf8() + "=" + md5.toLatin1() +
                "::" + QByteArray::number(bytes) + "\n";
    }
    return writeBytes(root + "/" + version + "/" + clientType + ".ini", list);
}

// Seconds the session takes to its end with these mirror URLs; -1 when it
// did not finish.
double runSession(const QString &work, const QStringList &urls)
{
    QDir(work).removeRecursively();
    SessionProbe probe(work);
    QList<SessionProbe::Mirror> mirrors;
    for (const QString &url : urls)
        mirrors << SessionProbe::Mirror{url};
    probe.setMirrors(mirrors);
    probe.setUpdateIni("[update]\nstreams=" + QByteArray::number(streams) + "\n");
    probe.record = false;
    QElapsedTimer timer;
    timer.start();
    qint64 endedMs = -1;
    QObject::connect(&probe, &SessionProbe::ended, &probe, [&] { endedMs = timer.elapsed(); });
    if (!probe.start(version, clientType) || !probe.waitForEnd(3600 * 1000) || probe.finished != 1)
        return -1;
    // Not the time waitForEnd lingers for stray reports.
    const double seconds = endedMs / 1000.0;
    QDir(work).removeRecursively();
    return seconds;
}

void report(const char *name, const char *label, double seconds, const QString &target)
{
    std::printf("%-36s %8.2f s   target %s\n", label, seconds, qPrintable(target));
    std::printf("RESULT %s %.4f\n", name, seconds);
    std::fflush(stdout);
}

QString closedPortUrl()
{
    return QString("http://127.0.0.1:%1/").arg(findFreePort());
}

int runFailing(const QString &base, bool dead, bool stall)
{
    const QString root = base + "/small";
    if (!publishFiles(root, 40, 100 * 1000))
        return 2;
    NginxServer good(root);
    FaultServer faults(root);
    if (!good.start() || !faults.start()) {
        std::fprintf(stderr, "servers: %s %s\n", qPrintable(good.errorString()),
                     qPrintable(faults.errorString()));
        return 2;
    }
    const double alone = runSession(base + "/run", {good.baseUrl()});
    report("mirrors_good_alone_s", "40 x 100 KB, good mirror alone", alone, "-");
    const QString plus3 = QString("<= %1 s").arg(alone + 3, 0, 'f', 2);
    const QString plus12 = QString("<= %1 s").arg(alone + 12, 0, 'f', 2);
    if (dead) {
        report("mirrors_dead_first_s", "   closed port first",
               runSession(base + "/run", {closedPortUrl(), good.baseUrl()}), plus3);
        report("mirrors_dead_second_s", "   closed port second",
               runSession(base + "/run", {good.baseUrl(), closedPortUrl()}), plus3);
    }
    if (stall) {
        report("mirrors_stall_first_s", "   silent server first",
               runSession(base + "/run", {faults.url("stall/"), good.baseUrl()}), plus12);
        report("mirrors_stall_second_s", "   silent server second",
               runSession(base + "/run", {good.baseUrl(), faults.url("stall/")}), plus12);
    }
    return 0;
}

int runSpeeds(const QString &base)
{
    const QString root = base + "/speed";
    if (!publishFiles(root, 40, 5 * 1000 * 1000))
        return 2;
    NginxServer::Options slowOptions;
    slowOptions.limitRate = 1000 * 1000;
    NginxServer::Options middleOptions;
    middleOptions.limitRate = 5 * 1000 * 1000;
    NginxServer::Options fastOptions;
    fastOptions.limitRate = 20 * 1000 * 1000;
    NginxServer slow(root, slowOptions);
    NginxServer middle(root, middleOptions);
    NginxServer fast(root, fastOptions);
    if (!slow.start() || !middle.start() || !fast.start())
        return 2;
    report("mirrors_slow_first_s", "40 x 5 MB at 1, 5, 20 MB/s",
           runSession(base + "/run", {slow.baseUrl(), middle.baseUrl(), fast.baseUrl()}),
           "<= 3.00 s");
    report("mirrors_fast_first_s", "40 x 5 MB at 20, 5, 1 MB/s",
           runSession(base + "/run", {fast.baseUrl(), middle.baseUrl(), slow.baseUrl()}),
           "<= 3.00 s");
    return 0;
}

int runEnd(const QString &base)
{
    const QString root = base + "/end";
    if (!publishFiles(root, 9, 1000 * 1000, 40 * 1000 * 1000))
        return 2;
    NginxServer::Options slowOptions;
    slowOptions.limitRate = 2 * 1000 * 1000;
    NginxServer::Options fastOptions;
    fastOptions.limitRate = 20 * 1000 * 1000;
    NginxServer slow(root, slowOptions);
    NginxServer fast(root, fastOptions);
    if (!slow.start() || !fast.start())
        return 2;
    const double alone = runSession(base + "/run", {fast.baseUrl()});
    report("mirrors_end_fast_alone_s", "40 MB + 8 x 1 MB, fast site alone", alone, "-");
    // The slow site alone would take 20 s for the big file.
    report("mirrors_end_slow_first_s", "   slow site first",
           runSession(base + "/run", {slow.baseUrl(), fast.baseUrl()}),
           QString("<= %1 s").arg(alone * 1.5 + 1, 0, 'f', 2));
    return 0;
}

// aria2c fetching the file of path from all of urls, in segments.
double runAria(const QString &work, const QStringList &urls, const QString &path,
               const QString &md5)
{
    QStringList sources;
    for (const QString &url : urls)
        sources << url + version + "/" + path;
    const QByteArray input = sources.join('\t').toUtf8() + "\n  out=" + path.toUtf8() +
                             "\n  checksum=md5=" + md5.toLatin1() + "\n";
    return timeAria(work, input, {"-s", "4", "-x", "2"});
}

int runParts(const QString &base)
{
    const QString root = base + "/parts";
    const qint64 size = 200 * 1000 * 1000;
    const QString md5 = makeTestFile(root + "/" + version + "/bin/big", size, 99);
    if (md5.isEmpty() ||
        !writeBytes(root + "/" + version + "/" + clientType + ".ini",
                    "[bin]\nbig=" + md5.toLatin1() + "::" + QByteArray::number(size) + "\n"))
        return 2;
    NginxServer::Options options;
    options.limitRate = 10 * 1000 * 1000;
    NginxServer first(root, options);
    NginxServer second(root, options);
    if (!first.start() || !second.start())
        return 2;
    const QStringList urls{first.baseUrl(), second.baseUrl()};
    // aria2c counts connections per host name: the second site under
    // another name, so that -x2 gives it two of its own as on real mirrors.
    QString other = second.baseUrl();
    other.replace("127.0.0.1", "localhost");
    const double aria = runAria(base + "/aria", {first.baseUrl(), other}, "bin/big", md5);
    report("mirrors_parts_aria_s", "200 MB from 2 x 10 MB/s, aria2c -s4 -x2", aria, "-");
    report("mirrors_parts_s", "200 MB from 2 x 10 MB/s, updater", runSession(base + "/run", urls),
           QString("<= %1 s (1.1x aria2c)").arg(aria * 1.1, 0, 'f', 2));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    seedRandomGenerator(1);
    const QStringList args = app.arguments();
    const int at = args.indexOf("--streams");
    if (at >= 0 && at + 1 < args.size())
        streams = qMax(1, args[at + 1].toInt());
    const int caseAt = args.indexOf("--case");
    const QString which = caseAt >= 0 && caseAt + 1 < args.size() ? args[caseAt + 1] : "all";

    QTemporaryDir work;
    int rc = 0;
    if (which == "all" || which == "dead" || which == "stall")
        rc = runFailing(work.path(), which != "stall", which != "dead");
    if (rc == 0 && (which == "all" || which == "speed"))
        rc = runSpeeds(work.path());
    if (rc == 0 && (which == "all" || which == "end"))
        rc = runEnd(work.path());
    if (rc == 0 && (which == "all" || which == "parts"))
        rc = runParts(work.path());
    return rc;
}

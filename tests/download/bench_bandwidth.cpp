// The bandwidth limit ("maxspeed" in update.ini) against nginx and vsftpd on
// the loopback: the mean rate of a session over 20 s, for 4 streams and for
// 1, at 2,000 KB/s (or --limit KB/s, --seconds S).
//
//   bench_bandwidth [--limit 2000] [--seconds 20]

#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/vsftpdserver.h"
#include "tests/support/sessiontestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace
{
const QString version = "1";
const QString clientType = "client_linux_amd64";

// Files enough for the measured time at twice the limit, so that the
// download never ends inside it.
bool publish(const QString &root, qint64 bytes)
{
    const qint64 fileSize = 8 << 20;
    // With the defaults, 80,000,000 bytes are asked for: 9 whole files of 8,388,608 bytes plus 8
    // spare ones, 17 files or about 142 MB. The spare files also make up for the division rounding
    // down.
    const int count = static_cast<int>(bytes / fileSize) + 8;
    QByteArray list = "[bin]\n";
    for (int i = 0; i < count; ++i) {
        const QString md5 = makeTestFile(root + "/" + version + QString("/bin/f%1").arg(i),
                                         fileSize, static_cast<quint32>(i + 1));
        if (md5.isEmpty())
            return false;
        // One entry per file, such as f0=<md5>::8388608, with the field between the two colons
        // left empty.
        list += "f" + QByteArray::number(i) + "=" + md5.toLatin1() +
                "::" + QByteArray::number(fileSize) + "\n";
    }
    return writeBytes(root + "/" + version + "/" + clientType + ".ini", list);
}

// KB/s received over `seconds`, counted from the first byte; -1 on failure.
double measure(const QString &work, const QString &mirrorUrl, int streams, qint64 limitKB,
               int seconds)
{
    // The runs with 4 streams and with 1 share a directory, so files of the earlier run must go
    // before the next one starts.
    QDir(work).removeRecursively();
    SessionProbe probe(work);
    probe.record = false;
    probe.setMirrors({{mirrorUrl, 1, 0}});
    probe.setUpdateIni("[update]\nstreams=" + QByteArray::number(streams) +
                       "\nmaxspeed=" + QByteArray::number(limitKB) + "\n");
    if (!probe.start(version, clientType))
        return -1;
    quint64 first = 0;
    quint64 last = 0;
    QElapsedTimer clock;
    QEventLoop loop;
    // The loop is the context object and is declared after the variables captured here. It is
    // therefore destroyed first, which ends the connection before those variables are gone.
    QObject::connect(
        probe.session(), &ProductDownloadSession::progressCount, &loop, [&](quint64 done, quint64) {
            if (done == 0)
                return;
            // The clock and the quit timer start with the first byte, so connecting does not lower
            // the rate. The bytes already counted then are kept in first and subtracted at the
            // end.
            if (!clock.isValid()) {
                clock.start();
                first = done;
                QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
            }
            last = done;
            if (qEnvironmentVariableIsSet("BENCH_TRACE"))
                std::fprintf(stderr, "%6lld %12llu\n", static_cast<long long>(clock.elapsed()),
                             static_cast<unsigned long long>(done));
        });
    QObject::connect(&probe, &SessionProbe::ended, &loop, &QEventLoop::quit);
    // Ends the wait if no byte ever comes: after 80 s with the defaults.
    QTimer::singleShot((seconds + 60) * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    // A session that finished or was cancelled did not download for the whole time, so its mean
    // would not show the limit.
    if (!clock.isValid() || probe.finished || probe.cancelled)
        return -1;
    // Divides by the time really elapsed, as the loop may quit late: 40,000,000 bytes in 20,000 ms
    // is 40,000 KB in 20 s, or 2,000 KB/s.
    return (last - first) / 1000.0 / (clock.elapsed() / 1000.0);
}

void row(const char *label, double rate, qint64 limitKB)
{
    // A rate of 1,900 at a limit of 2,000 shows as -5.0%. A failed run shows its -1 with 0.0%.
    std::printf("%-22s %9.0f KB/s   %+6.1f%% of the limit\n", label, rate,
                rate > 0 ? (rate - limitKB) * 100.0 / limitKB : 0.0);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 limitKB = 2000;
    int seconds = 20;
    const QStringList args = app.arguments();
    // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--limit")
            limitKB = args[i + 1].toLongLong();
        else if (args[i] == "--seconds")
            seconds = args[i + 1].toInt();
    }

    // Declared before the servers, so it is removed only after both are destroyed.
    QTemporaryDir base;
    const QString mirror = base.filePath("mirror");
    // Twice the limit in bytes per second, times the duration. limitKB is 64 bits wide, so the
    // product is too.
    if (!publish(mirror, 2 * limitKB * 1000 * seconds)) {
        std::fprintf(stderr, "cannot publish the test product\n");
        return 1;
    }
    NginxServer web(mirror);
    VsftpdServer ftp(mirror);
    if (!web.start() || !ftp.start()) {
        std::fprintf(stderr, "servers: %s %s\n", qPrintable(web.errorString()),
                     qPrintable(ftp.errorString()));
        return 1;
    }
    std::printf("limit %lld KB/s, mean over %d s from the first byte\n",
                static_cast<long long>(limitKB), seconds);
    // The runs follow one another and so do not compete for the loopback. The temporary label
    // strings live until row() returns, which keeps their pointers valid while measure() runs.
    for (int streams : {4, 1}) {
        row(qPrintable(QString("HTTP, %1 stream(s)").arg(streams)),
            measure(base.filePath("http"), web.baseUrl(), streams, limitKB, seconds), limitKB);
        row(qPrintable(QString("FTP, %1 stream(s)").arg(streams)),
            measure(base.filePath("ftp"), ftp.baseUrl(), streams, limitKB, seconds), limitKB);
    }
    return 0;
}

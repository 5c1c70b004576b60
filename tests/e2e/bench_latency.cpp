// Benchmark, not a test: the whole updater, unattended, against nginx over
// HTTPS through a relay that holds every chunk for --delay-ms each way (25 ms:
// a round trip of 50 ms), next to curl fetching the same files through the
// same relay with the same CA, in the same run. Medians of --repeat runs.
//
//   bench_latency [--case h2small|h2medium|h1small|h2big|all] [--repeat N]
//                 [--delay-ms N] [--big-mb N] [--inflight N] [--work DIR] [--keep 1]
//
//   h2small   2,000 x 8 KB over HTTP/2 beside curl --http2 --parallel --parallel-max 100
//   h2medium  1,000 x 64 KB, the same
//   h1small   2,000 x 8 KB from a site without HTTP/2, streams=4, beside four
//             curl processes that each fetch a quarter over one connection
//   h2big     4 x --big-mb MB (256) over HTTP/2 beside curl with 4 parallel transfers
//
// Each case prints the relay's floor: the round trips the transfer needs at
// the reference's concurrency (connect, TLS, the requests in turns) plus the
// bytes at what the relay lets through one connection (it holds
// LatencyRelay::holdLimit per direction for one delay). Besides the readable
// lines it prints "RESULT name value" lines for scripts/bench.
#include "tests/e2e/benchsupport.h"
#include "tests/fixtures/latencyrelay.h"
#include "tests/fixtures/nginxserver.h"
#include "tests/fixtures/testca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace
{

struct Case {
    QString name;
    Product product;
    bool http2 = true;
    // The reference: curl processes, and the transfers each runs at once.
    int curlProcesses = 1;
    int curlParallel = 100;
};

struct Site {
    TestCa ca;
    std::unique_ptr<NginxServer> web;
    std::unique_ptr<LatencyRelay> relay;
    QString error;

    bool start(const QString &root, bool http2, int delayMs)
    {
        if (!ca.create()) {
            error = ca.errorString();
            return false;
        }
        NginxServer::Options options;
        options.https = true;
        options.ca = &ca;
        options.http2 = http2;
        web = std::make_unique<NginxServer>(root, options);
        if (!web->start()) {
            error = web->errorString();
            return false;
        }
        relay = std::make_unique<LatencyRelay>(web->port(), delayMs);
        if (!relay->start()) {
            error = relay->errorString();
            return false;
        }
        return true;
    }
    QString url() const { return QString("https://127.0.0.1:%1/").arg(relay->port()); }
};

// curl through the relay: the files dealt out to the processes in turn, each
// process with its own config of url and output pairs.
Outcome runCurl(const QString &work, const Site &site, const Case &c)
{
    const QString fetched = work + "/fetched";
    QDir(fetched).removeRecursively();
    const QString filesUrl = site.url() + benchVersion + "/files/";
    QList<QByteArray> configs(c.curlProcesses);
    for (int i = 0; i < c.product.paths.size(); ++i) {
        const QByteArray path = c.product.paths[i].toUtf8();
        configs[i % c.curlProcesses] += "url = \"" + filesUrl.toUtf8() + path + "\"\noutput = \"" +
                                        fetched.toUtf8() + "/" + path + "\"\n";
    }
    const QString common =
        QString("curl -sSf --no-progress-meter --create-dirs --cacert %1 %2")
            .arg(site.ca.caBundlePath(),
                 c.http2 ? QString("--http2 --parallel --parallel-max %1").arg(c.curlParallel)
                         : QString("--http1.1"));
    QStringList script;
    for (int k = 0; k < c.curlProcesses; ++k) {
        const QString config = work + QString("/curl%1.cfg").arg(k);
        writeText(config, configs[k]);
        script << QString("%1 -K %2 & p%3=$!").arg(common, config).arg(k);
    }
    // set -e does not see the background jobs: each one's status is waited for.
    for (int k = 0; k < c.curlProcesses; ++k)
        script << QString("wait $p%1").arg(k);
    const Outcome outcome = runScript(script, work);
    QDir(fetched).removeRecursively();
    return outcome;
}

bool installedWhole(const QString &install, const Product &product)
{
    for (int i = 0; i < product.paths.size(); ++i) {
        if (QFileInfo(install + "/" + product.paths[i]).size() != product.sizes[i])
            return false;
    }
    return true;
}

double floorSeconds(const Case &c, int delayMs)
{
    qint64 bytes = 0;
    for (qint64 size : c.product.sizes)
        bytes += size;
    const int concurrency = c.curlProcesses * (c.http2 ? c.curlParallel : 1);
    const int files = static_cast<int>(c.product.paths.size());
    // TCP, TLS, then the requests in turns.
    const int roundTrips = 2 + (files + concurrency - 1) / concurrency;
    const double perConnection = double(LatencyRelay::holdLimit) * 1000.0 / delayMs;
    const int connections = c.http2 ? 1 : c.curlProcesses;
    return roundTrips * 2 * delayMs / 1000.0 + double(bytes) / perConnection / connections;
}

bool benchCase(const QString &work, Case c, int repeat, int delayMs, int inflight, bool keep)
{
    if (!makeProduct(work, c.product))
        return false;
    Site site;
    if (!site.start(work + "/mirror", c.http2, delayMs)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(c.name), qPrintable(site.error));
        return false;
    }
    QByteArray updateIni = "cacert=" + site.ca.caBundlePath().toUtf8() + "\nstreams=4\n";
    if (inflight > 0)
        updateIni += "inflight=" + QByteArray::number(inflight) + "\n";
    QList<qint64> curl, updater, cpu;
    QList<int> statuses;
    long peakKb = 0;
    QSet<QString> connections, protocols;
    bool whole = true;
    for (int r = 0; r < repeat; ++r) {
        const Outcome reference = runCurl(work, site, c);
        const QString install = prepareInstall(work, site.url(), {}, updateIni);
        const int logFrom = static_cast<int>(site.web->accessLogLines().size());
        const Outcome mine = runUpdater(work);
        const QStringList lines = site.web->accessLogLines().mid(logFrom);
        connections += NginxServer::connectionsOf(lines);
        protocols += NginxServer::protocolsOf(lines);
        whole = installedWhole(install, c.product) && whole;
        curl << reference.ms;
        updater << mine.ms;
        cpu << mine.cpuMs;
        statuses << reference.status << mine.status;
        peakKb = std::max(peakKb, mine.peakKb);
    }
    std::printf("%-9s runs (update/curl):", qPrintable(c.name));
    for (int r = 0; r < curl.size(); ++r)
        std::printf(" %.2fx", curl[r] > 0 ? double(updater[r]) / double(curl[r]) : 0.0);
    std::printf("\n");
    const double h = median(curl) / 1000.0, u = median(updater) / 1000.0;
    const double floor = floorSeconds(c, delayMs);
    QStringList seen(protocols.begin(), protocols.end());
    seen.sort();
    std::printf("%-9s curl %7.2f s  update %7.2f s (CPU %.2f s)  floor %5.2f s  peak RSS %ld MB  "
                "(%lld connections in %d runs, %s)%s\n",
                qPrintable(c.name), h, u, median(cpu) / 1000.0, floor, peakKb / 1024,
                static_cast<long long>(connections.size()), repeat, qPrintable(seen.join(' ')),
                allZero(statuses) && whole ? "" : "  (a run failed)");
    result(c.name + "_curl_s", h);
    result(c.name + "_update_s", u);
    result(c.name + "_floor_s", floor);
    result(c.name + "_rss_mb", peakKb / 1024.0);
    if (!keep)
        QDir(work).removeRecursively();
    return allZero(statuses) && whole;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString which = argValue(args, "--case", "all");
    const int repeat = std::max(1, argValue(args, "--repeat", "1").toInt());
    const int delayMs = std::max(1, argValue(args, "--delay-ms", "25").toInt());
    const qint64 bigMb = argValue(args, "--big-mb", "256").toLongLong();
    // 0: the updater's default.
    const int inflight = argValue(args, "--inflight", "0").toInt();
    QTemporaryDir work(argValue(args, "--work", QDir::tempPath()) + "/bench_latency-XXXXXX");
    if (!work.isValid())
        return 1;
    // The last run's installation and its update.log stay, for a look.
    const bool keep = argValue(args, "--keep", "0") != "0";
    if (keep) {
        work.setAutoRemove(false);
        std::printf("work: %s\n", qPrintable(work.path()));
    }

    QList<Case> cases;
    cases << Case{"h2small", describe(2000, 8192, "d%1/f%2.bin", 500), true, 1, 100};
    cases << Case{"h2medium", describe(1000, 65536, "d%1/f%2.bin", 500), true, 1, 100};
    cases << Case{"h1small", describe(2000, 8192, "d%1/f%2.bin", 500), false, 4, 1};
    cases << Case{"h2big", describe(4, bigMb << 20, "data%1/part%2.bin", 4), true, 1, 4};
    bool ok = true;
    for (const Case &c : cases) {
        if (which == c.name || which == "all")
            ok = benchCase(work.filePath(c.name), c, repeat, delayMs, inflight, keep) && ok;
    }
    return ok ? 0 : 1;
}

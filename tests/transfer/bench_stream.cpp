// Fetches one large file with its checksum over one HTTP stream from the
// nginx fixture (download and final check, until fileFinished()) and prints
// the wall time next to `curl -o` followed by `md5sum` of the same file.
// Usage: bench_stream [size in MiB, default 1024]
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"

#include "transfer/downloadstreamfactory.h"
#include "transfer/singlefiledownloadstream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

namespace
{

// The highest resident size this process has reached so far, in KiB on Linux. It never falls, and
// child processes such as curl are not included.
long peakRssKb()
{
    struct rusage usage {
    };
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns the seconds for both tools one after the other, or -1 when either fails, in which case
// *md5 is left alone. An empty string from runTool means success.
double curlAndMd5sum(const QString &url, const QString &out, QString *md5)
{
    QElapsedTimer clock;
    clock.start();
    QString err =
        runTool(QStringLiteral("curl"), {QStringLiteral("-sSf"), QStringLiteral("--noproxy"),
                                         QStringLiteral("*"), QStringLiteral("-o"), out, url});
    QByteArray sum;
    if (err.isEmpty())
        err = runTool(QStringLiteral("md5sum"), {out}, &sum);
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (!err.isEmpty()) {
        fprintf(stderr, "%s\n", qPrintable(err));
        return -1;
    }
    *md5 = QString::fromLatin1(sum.left(32));
    return seconds;
}

double streamFetch(const QString &mirror, const QString &localRoot, const QString &md5, qint64 size,
                   QString *result)
{
    SingleFileDownloadStream *stream = nullptr;
    adjustDownloadStream(&stream, QUrl(mirror), localRoot);
    // The stream works by signals, so this loop turns the transfer into a blocking call. Success,
    // a file error and a failed connection all quit it, and *result tells them apart.
    QEventLoop loop;
    QObject::connect(stream, &SingleFileDownloadStream::connected, &loop,
                     [&] { stream->getFile(QStringLiteral("big.bin"), md5, size); });
    QObject::connect(stream, &SingleFileDownloadStream::fileFinished, &loop, [&] {
        *result = QStringLiteral("finished");
        loop.quit();
    });
    QObject::connect(stream, &SingleFileDownloadStream::fileError, &loop,
                     [&](StreamError, const QString &text) {
                         *result = text;
                         loop.quit();
                     });
    QObject::connect(stream, &SingleFileDownloadStream::failedToConnect, &loop,
                     [&](const QString &text) {
                         *result = text;
                         loop.quit();
                     });
    // Started before the connection is made, so connecting counts towards the time, as it does for
    // curl. The handlers are already in place by then, so no signal can be missed.
    QElapsedTimer clock;
    clock.start();
    stream->initiateConnection(QUrl(mirror), QString(), 1, 0);
    loop.exec();
    const double seconds = clock.nsecsElapsed() / 1e9;
    delete stream;
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const qint64 size = mib << 20;

    QTemporaryDir served, local;
    printf("making a file of %lld MiB...\n", static_cast<long long>(mib));
    const QString md5 = makeTestFile(served.filePath(QStringLiteral("big.bin")), size, 11);
    NginxServer web(served.path());
    // makeTestFile reports failure by an empty checksum.
    if (md5.isEmpty() || !web.start()) {
        fprintf(stderr, "set-up failed: %s\n", qPrintable(web.errorString()));
        return 1;
    }
    const QString url = web.baseUrl() + QStringLiteral("big.bin");
    const QString out = local.filePath(QStringLiteral("big.bin"));
    // Taken once the file is made and the server is up, so whatever the peak gains after this
    // comes from the transfers.
    const long rssBefore = peakRssKb();

    // Warm-up, so that both measured runs read a cached file.
    QString sum;
    curlAndMd5sum(url, out, &sum);
    QFile::remove(out);

    QString result;
    const double streamSeconds = streamFetch(web.baseUrl(), local.path(), md5, size, &result);
    // Removed after each run, so that neither way finds a big.bin already in place.
    QFile::remove(out);
    const double curlSeconds = curlAndMd5sum(url, out, &sum);
    QFile::remove(out);

    printf("stream (download + check): %.2f s  %s\n", streamSeconds, qPrintable(result));
    printf("curl -o + md5sum:          %.2f s  %s\n", curlSeconds,
           sum == md5 ? "checksum ok" : "CHECKSUM MISMATCH");
    // A failed curl run returns -1, which would give a meaningless negative ratio.
    if (curlSeconds > 0)
        printf("ratio: %.2f (target <= 1.10)\n", streamSeconds / curlSeconds);
    printf("peak RSS: %.1f MB (before the transfers %.1f MB; target < 50 MB)\n",
           peakRssKb() / 1024.0, rssBefore / 1024.0);
    // Only the outcome of the stream decides the exit code; the ratio and the memory target are
    // printed for the reader.
    return result == QLatin1String("finished") ? 0 : 1;
}

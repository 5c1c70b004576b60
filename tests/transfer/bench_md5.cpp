// Throughput of fileMd5 next to md5sum on the same file, warm cache.
// Usage: bench_md5 [size in MiB, default 1024] [directory, default temp]
#include "transfer/filemd5.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace
{

// Writes one random block of 16 MiB over and over; 40 MiB become 16 + 16 + 8. The fixed seed gives
// the same content in each run.
bool writeSample(const QString &path, qint64 mebibytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(16 << 20, Qt::Uninitialized);
    QRandomGenerator generator(1);
    generator.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
    qint64 left = mebibytes << 20;
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, chunk.size());
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

// Gives the 32 hex digits in front of the file name, or an empty string when md5sum could not run.
// There is no time limit, because a large file may take longer than the 30 seconds QProcess waits
// by default.
QString md5sum(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("md5sum"), {path});
    process.waitForFinished(-1);
    return QString::fromLatin1(process.readAllStandardOutput().left(32));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mebibytes = args.size() > 1 ? args.at(1).toLongLong() : 1024;
    QTemporaryDir tmp(args.size() > 2 ? args.at(2) + QStringLiteral("/bench_md5-XXXXXX")
                                      : QString());
    const QString path = tmp.filePath(QStringLiteral("sample.bin"));
    // An argument that is not a number is read as 0 and so ends here too.
    if (mebibytes <= 0 || !tmp.isValid() || !writeSample(path, mebibytes)) {
        std::fprintf(stderr, "cannot write a %lld MiB sample file\n",
                     static_cast<long long>(mebibytes));
        return 1;
    }

    md5sum(path); // warm the page cache for both
    constexpr int rounds = 3;
    // Larger than any real time, so the first round always replaces them.
    double bestOurs = 1e99, bestTheirs = 1e99;
    QString ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // The time for md5sum includes starting its process, which weighs more the smaller the
        // file is.
        theirs = md5sum(path);
        bestTheirs = std::min(bestTheirs, timer.nsecsElapsed() / 1e9);
        timer.restart();
        ours = fileMd5(path);
        bestOurs = std::min(bestOurs, timer.nsecsElapsed() / 1e9);
    }
    // From MiB to decimal megabytes: 1024 MiB are 1073.7 MB.
    const double mb = static_cast<double>(mebibytes) * 1048576.0 / 1e6;
    std::printf("file size:     %lld MiB (best of %d, warm cache)\n",
                static_cast<long long>(mebibytes), rounds);
    std::printf("fileMd5:  %8.1f MB/s  %s\n", mb / bestOurs, qPrintable(ours));
    std::printf("md5sum:        %8.1f MB/s  %s\n", mb / bestTheirs, qPrintable(theirs));
    // Above 1 means fileMd5 is faster: 2.0 s for md5sum against 1.0 s gives 2.00.
    std::printf("ratio:         %8.2f x md5sum\n", bestTheirs / bestOurs);
    if (ours != theirs) {
        std::printf("DIGESTS DIFFER\n");
        return 1;
    }
    return 0;
}

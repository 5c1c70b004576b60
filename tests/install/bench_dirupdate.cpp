// Applies a downloaded tree, half of its files gzip-packed, and prints the
// wall time next to what cp -r of the plain half plus gunzip -c of the packed
// half plus one sync take on the same machine in the same run. Without
// arguments: 1,000 files of 1 MiB, then 10,000 files of 8 KiB.
//
//     bench_dirupdate [--plain] [files] [file size in bytes] [folder for the installation]
//
// --plain packs nothing and puts 1,000 files in each directory, as the
// small case of bench_update does.
//
// The installation goes beside the downloaded tree unless a folder is given:
// one on another file system shows the copying install (plain files are
// linked, not copied, within one file system).

#include "install/directoryupdate.h"

#include "tests/support/dirupdatetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace
{

constexpr int distinctContents = 8;

void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// Peak resident set in KiB since the last reset.
long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

int shell(const QString &script)
{
    return QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

// Written to disk so that neither run pays for the other's dirty pages.
void settle()
{
    shell(QStringLiteral("sync"));
}

double baselineSeconds(const QString &source, const QString &fresh, double *syncSeconds)
{
    QDir(fresh).removeRecursively();
    QDir().mkpath(fresh);
    settle();
    QElapsedTimer timer;
    timer.start();
    shell(QStringLiteral("cp -r '%1/data/plain' '%2/plain' && mkdir -p '%2/unpacked' && "
                         "for f in '%1'/data/packed/*.gz; do "
                         "[ -e \"$f\" ] || continue; n=${f##*/}; gunzip -c \"$f\" > "
                         "'%2/unpacked/'\"${n%.gz}\"; done")
              .arg(source, fresh));
    const qint64 copied = timer.nsecsElapsed();
    settle();
    *syncSeconds = double(timer.nsecsElapsed() - copied) / 1e9;
    return double(timer.nsecsElapsed()) / 1e9;
}

double updateSeconds(const QString &source, const QString &productIni, const QString &target,
                     bool *ok)
{
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    settle();
    DirectoryUpdate update;
    QElapsedTimer timer;
    timer.start();
    *ok = update.updateContent(nullptr, source, productIni, target) && update.failedCount() == 0;
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

bool runCase(int files, int fileSize, const QString &targetParent, bool plainOnly)
{
    QTemporaryDir root;
    QTemporaryDir targetRoot(targetParent.isEmpty() ? root.path() + QStringLiteral("/t-XXXXXX")
                                                    : targetParent + QStringLiteral("/t-XXXXXX"));
    const QString source = root.filePath(QStringLiteral("src"));
    const QString productIni = source + QStringLiteral("/client_linux_amd64.ini");
    QDir().mkpath(source + QStringLiteral("/data/plain"));
    QDir().mkpath(source + QStringLiteral("/data/packed"));

    std::printf("\n%d files of %d bytes, %s, installed %s\n", files, fileSize,
                plainOnly ? "none packed" : "half packed",
                targetParent.isEmpty() ? "beside the download (same file system)"
                                       : qPrintable("into " + targetParent));
    std::fflush(stdout);
    QByteArray contents[distinctContents];
    QByteArray packed[distinctContents];
    for (int i = 0; i < distinctContents; ++i) {
        contents[i] = sampleContent(fileSize, quint32(100 + i));
        packed[i] = gzipData(contents[i]);
    }
    QByteArray ini = "[data]\n";
    quint64 publishedBytes = 0;
    for (int i = 0; i < files; ++i) {
        const int c = i % distinctContents;
        const QString name = QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0'));
        if (plainOnly) {
            const QString directory = QStringLiteral("d%1").arg(i / 1000);
            if (i % 1000 == 0)
                QDir().mkpath(source + QStringLiteral("/data/plain/") + directory);
            writeFile(source + QStringLiteral("/data/plain/") + directory + '/' + name,
                      contents[c]);
            ini += "plain/" + directory.toUtf8() + '/' + name.toUtf8() + '=' +
                   md5Text(contents[c]) + "::" + QByteArray::number(fileSize) + '\n';
            publishedBytes += quint64(fileSize);
        } else if (i % 2 == 0) {
            writeFile(source + QStringLiteral("/data/plain/") + name, contents[c]);
            ini += "plain/" + name.toUtf8() + '=' + md5Text(contents[c]) +
                   "::" + QByteArray::number(fileSize) + '\n';
            publishedBytes += quint64(fileSize);
        } else {
            writeFile(source + QStringLiteral("/data/packed/") + name + QStringLiteral(".gz"),
                      packed[c]);
            ini += "packed/" + name.toUtf8() + ".gz=" + md5Text(packed[c]) +
                   "::" + QByteArray::number(packed[c].size()) + "::" + md5Text(contents[c]) +
                   "::" + QByteArray::number(fileSize) + "::unpacked/" + name.toUtf8() + '\n';
            publishedBytes += quint64(packed[c].size());
        }
    }
    writeFile(productIni, ini);
    for (QByteArray &data : contents)
        data.clear();
    for (QByteArray &data : packed)
        data.clear();
    std::printf("published %.1f MB, installed %.1f MB\n", double(publishedBytes) / 1e6,
                double(files) * fileSize / 1e6);

    const QString fresh = targetRoot.filePath(QStringLiteral("fresh"));
    const QString target = targetRoot.filePath(QStringLiteral("target"));
    // Warm the page cache with the sources once, for both contenders alike.
    double syncSeconds = 0;
    baselineSeconds(source, fresh, &syncSeconds);

    double bestBaseline = 1e9;
    double bestUpdate = 1e9;
    long peak = 0;
    bool allOk = true;
    for (int round = 0; round < 3; ++round) {
        const double base = baselineSeconds(source, fresh, &syncSeconds);
        resetPeakRss();
        bool ok = false;
        const double mine = updateSeconds(source, productIni, target, &ok);
        peak = std::max(peak, peakRssKiB());
        allOk = allOk && ok;
        std::printf("round %d: cp -r + gunzip -c + sync %.3f s (sync %.3f s), updateContent "
                    "%.3f s (%.2fx)\n",
                    round + 1, base, syncSeconds, mine, mine / base);
        std::fflush(stdout);
        bestBaseline = std::min(bestBaseline, base);
        bestUpdate = std::min(bestUpdate, mine);
    }
    std::printf("best: cp -r + gunzip -c + sync %.3f s, updateContent %.3f s, ratio %.2f "
                "(target <= 1.20)\n",
                bestBaseline, bestUpdate, bestUpdate / bestBaseline);
    std::printf("peak RSS during updateContent: %ld KiB%s\n", peak, allOk ? "" : " (FAILED run)");
    QDir(fresh).removeRecursively();
    QDir(target).removeRecursively();
    return allOk;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool plainOnly = args.removeAll(QStringLiteral("--plain")) > 0;
    const QString targetParent = args.size() > 3 ? args.at(3) : QString();
    if (args.size() > 2)
        return runCase(args.at(1).toInt(), args.at(2).toInt(), targetParent, plainOnly) ? 0 : 1;
    bool ok = runCase(1000, 1024 * 1024, targetParent, plainOnly);
    ok = runCase(10000, 8 * 1024, targetParent, plainOnly) && ok;
    return ok ? 0 : 1;
}

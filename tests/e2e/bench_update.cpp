// Benchmark, not a test: the whole updater, unattended, against nginx on
// 127.0.0.1, next to the obvious script doing the same work (four curl
// processes in parallel, md5sum -c, cp -R) and aria2c with MD5 checks, all in
// the same run. Medians of --repeat runs (aria2c runs once; --aria 0 leaves it out).
//
//   bench_update [--case big|small|verify|resume|all] [--repeat N] [--size-mb N]
//                [--small-count N] [--work DIR] [--aria 0]
//
//   big     4 files of --size-mb MB (256) into an empty installation
//   small   --small-count files of 8 KB (10,000) into an empty installation
//   verify  the big product installed and up to date, against md5sum
//   resume  one file of 4 x --size-mb MB, the updater killed at 90%, then run
//           again: the share of the file fetched by the second run
//
// Besides the readable lines it prints "RESULT name value" lines for
// scripts/bench.
#include "tests/e2e/benchsupport.h"
#include "tests/fixtures/nginxserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace
{
// The obvious script: four curl processes, each fetching its share of the
// files over one connection, then md5sum -c and cp -R.
Outcome runHandScript(const QString &work, const QString &filesUrl, const Product &product)
{
    const QString fetched = work + "/fetched";
    const QString target = work + "/hand";
    QDir(fetched).removeRecursively();
    QDir(target).removeRecursively();
    QDir().mkpath(target);
    QByteArray configs[4];
    QByteArray sums;
    for (int i = 0; i < product.paths.size(); ++i) {
        configs[i % 4] += "url = \"" + filesUrl.toUtf8() + product.paths[i].toUtf8() +
                          "\"\noutput = \"" + fetched.toUtf8() + "/" + product.paths[i].toUtf8() +
                          "\"\n";
        sums += product.md5s[i].toLatin1() + "  " + product.paths[i].toUtf8() + "\n";
    }
    QStringList script;
    for (int k = 0; k < 4; ++k) {
        writeText(work + QString("/curl%1.cfg").arg(k), configs[k]);
        script << QString("curl -sSf --create-dirs -K %1/curl%2.cfg &").arg(work).arg(k);
    }
    writeText(work + "/sums.md5", sums);
    script << "wait" << QString("cd %1 && md5sum --quiet -c %2/sums.md5").arg(fetched, work)
           << QString("cp -R %1/. %2/").arg(fetched, target);
    const Outcome outcome = runScript(script, work);
    QDir(fetched).removeRecursively();
    QDir(target).removeRecursively();
    return outcome;
}

Outcome runAria(const QString &work, const QString &filesUrl, const Product &product)
{
    QDir(work + "/aria").removeRecursively();
    QByteArray input;
    for (int i = 0; i < product.paths.size(); ++i) {
        input += filesUrl.toUtf8() + product.paths[i].toUtf8() + "\n";
        input += "  out=" + product.paths[i].toUtf8() +
                 "\n  checksum=md5=" + product.md5s[i].toLatin1() + "\n";
    }
    writeText(work + "/aria.txt", input);
    const Outcome outcome =
        runProgram("/usr/bin/aria2c",
                   {"--no-conf", "-q", "-i", work + "/aria.txt", "-d", work + "/aria", "-j", "4",
                    "-x", "1", "-s", "1", "--check-integrity=true", "--file-allocation=none",
                    "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0"},
                   work);
    QDir(work + "/aria").removeRecursively();
    return outcome;
}

// The whole update against the script and aria2c, into an empty installation.
bool benchFetch(const QString &name, const QString &work, Product product, int repeat,
                bool withAria)
{
    if (!makeProduct(work, product))
        return false;
    NginxServer web(work + "/mirror");
    if (!web.start()) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(web.errorString()));
        return false;
    }
    const QString filesUrl = web.baseUrl() + benchVersion + "/files/";
    QList<qint64> hand, updater, aria;
    QList<int> statuses;
    long peakKb = 0;
    for (int r = 0; r < repeat; ++r) {
        const Outcome h = runHandScript(work, filesUrl, product);
        prepareInstall(work, web.baseUrl());
        const Outcome u = runUpdater(work);
        hand << h.ms;
        updater << u.ms;
        statuses << h.status << u.status;
        if (r == 0 && withAria) {
            // Once: aria2c takes seconds per thousand small files.
            const Outcome a = runAria(work, filesUrl, product);
            aria << a.ms;
            statuses << a.status;
        }
        peakKb = std::max(peakKb, u.peakKb);
    }
    // Each run's own ratio: the script's time moves with the disk.
    std::printf("%-8s runs (update/script):", qPrintable(name));
    for (int r = 0; r < hand.size(); ++r)
        std::printf(" %.2fx", hand[r] > 0 ? double(updater[r]) / double(hand[r]) : 0.0);
    std::printf("\n");
    const double h = median(hand) / 1000.0, u = median(updater) / 1000.0, a = median(aria) / 1000.0;
    std::printf("%-8s script %7.2f s  update %7.2f s  aria2c %7.2f s  peak RSS %ld MB%s\n",
                qPrintable(name), h, u, a, peakKb / 1024,
                allZero(statuses) ? "" : "  (a run failed)");
    result(name + "_script_s", h);
    result(name + "_update_s", u);
    result(name + "_aria_s", a);
    result(name + "_rss_mb", peakKb / 1024.0);
    QDir(work).removeRecursively();
    return allZero(statuses);
}

// The big product installed and up to date: the updater's check against md5sum.
bool benchVerify(const QString &work, Product product, int repeat)
{
    if (!makeProduct(work, product))
        return false;
    NginxServer web(work + "/mirror");
    if (!web.start())
        return false;
    QByteArray sums;
    for (int i = 0; i < product.paths.size(); ++i)
        sums += product.md5s[i].toLatin1() + "  " + product.paths[i].toUtf8() + "\n";
    writeText(work + "/sums.md5", sums);
    QList<qint64> md5sum, updater;
    QList<int> statuses;
    for (int r = 0; r < repeat; ++r) {
        const Outcome m =
            runScript({QString("md5sum --quiet -c %1/sums.md5").arg(work)}, work + "/tree");
        const QString install = prepareInstall(work, web.baseUrl());
        runScript({QString("cp -R %1/tree/. %2/").arg(work, install)}, work);
        const Outcome u = runUpdater(work);
        md5sum << m.ms;
        updater << u.ms;
        statuses << m.status << u.status;
        if (web.requestedPaths().filter("/files/").size() > 0) {
            std::fprintf(stderr, "verify: the updater fetched files\n");
            return false;
        }
    }
    const double m = median(md5sum) / 1000.0, u = median(updater) / 1000.0;
    std::printf("%-8s md5sum %7.2f s  update %7.2f s%s\n", "verify", m, u,
                allZero(statuses) ? "" : "  (a run failed)");
    result("verify_md5sum_s", m);
    result("verify_update_s", u);
    QDir(work).removeRecursively();
    return allZero(statuses);
}

qint64 largestFileBelow(const QString &dir)
{
    qint64 largest = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        largest = std::max(largest, it.fileInfo().size());
    }
    return largest;
}

qint64 bytesSent(const NginxServer &web, int fromLine)
{
    qint64 sum = 0;
    const QStringList lines = web.accessLogLines().mid(fromLine);
    for (const QString &line : lines) {
        if (line.contains("/files/"))
            sum += line.section(' ', 3, 3).toLongLong();
    }
    return sum;
}

// One large file; the updater is killed once 90% of it is on disk, then run
// again to its end.
bool benchResume(const QString &work, qint64 size)
{
    Product product = describe(1, size, "data%1/big%2.bin", 1);
    if (!makeProduct(work, product))
        return false;
    NginxServer web(work + "/mirror");
    if (!web.start())
        return false;
    const QString install = prepareInstall(work, web.baseUrl());
    Spawned first = spawnUpdater(work);
    qint64 atKill = 0;
    while (first.timer.elapsed() < 600000) {
        atKill = largestFileBelow(work + "/tmp");
        if (atKill >= size * 9 / 10)
            break;
        QThread::usleep(2000);
    }
    kill(first.pid, SIGKILL);
    waitFor(first);
    const int logBefore = web.accessLogLines().size();
    const Outcome second = runUpdater(work);
    const bool whole = QFileInfo(install + "/" + product.paths[0]).size() == size;
    const double share = 100.0 * static_cast<double>(bytesSent(web, logBefore)) / size;
    std::printf("%-8s killed with %.1f%% on disk; the second run fetched %.1f%% (exit %d%s)\n",
                "resume", 100.0 * atKill / size, share, second.status,
                whole ? "" : ", file not installed");
    result("resume_fetched_pct", share);
    QDir(work).removeRecursively();
    return second.status == 0 && whole;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString which = argValue(args, "--case", "all");
    const int repeat = std::max(1, argValue(args, "--repeat", "1").toInt());
    const qint64 sizeMb = argValue(args, "--size-mb", "256").toLongLong();
    const int smallCount = argValue(args, "--small-count", "10000").toInt();
    const bool withAria = argValue(args, "--aria", "1") != "0";
    QTemporaryDir work(argValue(args, "--work", QDir::tempPath()) + "/bench_update-XXXXXX");
    if (!work.isValid())
        return 1;

    bool ok = true;
    const Product big = describe(4, sizeMb << 20, "data%1/part%2.bin", 4);
    if (which == "big" || which == "all")
        ok = benchFetch("big", work.filePath("big"), big, repeat, withAria) && ok;
    if (which == "small" || which == "all") {
        const Product small = describe(smallCount, 8192, "d%1/f%2.bin", 1000);
        ok = benchFetch("small", work.filePath("small"), small, repeat, withAria) && ok;
    }
    if (which == "verify" || which == "all")
        ok = benchVerify(work.filePath("verify"), big, repeat) && ok;
    if (which == "resume" || which == "all")
        ok = benchResume(work.filePath("resume"), 4 * (sizeMb << 20)) && ok;
    return ok ? 0 : 1;
}

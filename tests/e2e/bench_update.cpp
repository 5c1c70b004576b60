// Benchmark, not a test: the whole updater, unattended, against nginx on
// 127.0.0.1, next to the obvious script doing the same work (four curl
// processes in parallel, md5sum -c, cp -R) and aria2c with MD5 checks, all in
// the same run. Medians of --repeat runs (aria2c runs once; --aria 0 leaves it out).
//
//   bench_update [--case big|small|verify|verifymany|resume|delta|deltas|all] [--repeat N]
//   [--size-mb N]
//                [--small-count N] [--work DIR] [--aria 0]
//
//   big     4 files of --size-mb MB (256) into an empty installation
//   small   --small-count files of 8 KB (10,000) into an empty installation
//   verify  the big product installed and up to date, against md5sum
//   verifymany  --small-count files of 8 KB installed and up to date, against
//           find | xargs -P$(nproc) md5sum (not part of all)
//   resume  one file of 4 x --size-mb MB, the updater killed at 90%, then run
//           again: the share of the file fetched by the second run
//   delta   a 128 MiB asset pack (published packed) of which about 3% is new:
//           the bytes fetched (nginx's log) beside the full size, the time the
//           delta took to apply (the updater's log) and the run's peak RSS
//   deltas  200 files of 5 MiB, 20 of them changed by 2%: the bytes and time of
//           the update by deltas beside the same update without them
//
// Besides the readable lines it prints "RESULT name value" lines for
// scripts/bench.
#include "tests/e2e/benchsupport.h"
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// The names the delta cases share with the others.
const QString &clientType = benchClientType;
const QString &version = benchVersion;

// For a parent that has held much memory itself: a spawned child starts out
// with the parent's peak in its ru_maxrss, so its own peak (VmHWM) is read
// from /proc while it runs.
Outcome waitWatchingPeak(Spawned &spawned)
{
    Outcome outcome;
    const QString statusPath = QString("/proc/%1/status").arg(spawned.pid);
    int status = 0;
    while (spawned.pid > 0) {
        QFile file(statusPath);
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (line.startsWith("VmHWM:"))
                    outcome.peakKb = std::max(outcome.peakKb,
                                              line.mid(6).trimmed().split(' ').value(0).toLong());
            }
        }
        const pid_t ended = waitpid(spawned.pid, &status, WNOHANG);
        if (ended == spawned.pid) {
            outcome.ms = spawned.timer.elapsed();
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (ended < 0)
            break;
        QThread::usleep(2000);
    }
    return outcome;
}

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

// A product installed and up to date: the updater's check against md5sum -c,
// or, with parallelAnchor, against find | xargs -P$(nproc) md5sum (warm cache).
bool benchVerify(const QString &name, const QString &work, Product product, int repeat,
                 bool parallelAnchor)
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
    const QString anchor =
        parallelAnchor ? QString("find . -type f -print0 | xargs -0 -P$(nproc) md5sum >/dev/null")
                       : QString("md5sum --quiet -c %1/sums.md5").arg(work);
    QList<qint64> md5sum, updater;
    QList<int> statuses;
    long peakKb = 0;
    for (int r = 0; r < repeat; ++r) {
        const QString install = prepareInstall(work, web.baseUrl());
        runScript({QString("cp -R %1/tree/. %2/").arg(work, install)}, work);
        const Outcome m = runScript({anchor}, work + "/tree");
        const Outcome u = runUpdater(work);
        md5sum << m.ms;
        updater << u.ms;
        statuses << m.status << u.status;
        peakKb = std::max(peakKb, u.peakKb);
        if (web.requestedPaths().filter("/files/").size() > 0) {
            std::fprintf(stderr, "%s: the updater fetched files\n", qPrintable(name));
            return false;
        }
    }
    const double m = median(md5sum) / 1000.0, u = median(updater) / 1000.0;
    std::printf("%-8s md5sum %7.2f s  update %7.2f s  peak RSS %ld MB%s\n", qPrintable(name), m, u,
                peakKb / 1024, allZero(statuses) ? "" : "  (a run failed)");
    result(name + "_md5sum_s", m);
    result(name + "_update_s", u);
    result(name + "_rss_mb", peakKb / 1024.0);
    QDir(work).removeRecursively();
    return allZero(statuses);
}

// The bytes a file holds on disk: a file fetched in parts has holes, which
// its length would count.
qint64 largestFileBelow(const QString &dir)
{
    qint64 largest = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info;
        if (::stat(QFile::encodeName(it.next()).constData(), &info) == 0)
            largest = std::max(largest, std::min<qint64>(info.st_size, info.st_blocks * 512LL));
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

// Version 1 of the asset pack installed, version 2 published with its delta:
// of its 64 KiB blocks, 40 in 2048 rewritten, 20 dropped and 20 new inserted.
bool benchDelta(const QString &work)
{
    constexpr qint64 size = 128LL << 20;
    constexpr int blockSize = 64 * 1024;
    constexpr int blocks = int(size / blockSize);
    QRandomGenerator random(4242);
    const auto fresh = [&random] {
        QByteArray block(blockSize, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), blockSize / 4);
        return block;
    };
    std::vector<QByteArray> next;
    QByteArray old;
    for (int i = 0; i < blocks; ++i) {
        next.push_back(fresh());
        old += next.back();
    }
    qint64 newBytes = 0;
    for (int i = 0; i < blocks * 40 / 2048; ++i, newBytes += blockSize)
        next[size_t(random.bounded(int(next.size())))] = fresh();
    for (int i = 0; i < blocks * 20 / 2048; ++i)
        next.erase(next.begin() + random.bounded(int(next.size())));
    for (int i = 0; i < blocks * 20 / 2048; ++i, newBytes += blockSize)
        next.insert(next.begin() + random.bounded(int(next.size())), fresh());
    QByteArray joined;
    for (const QByteArray &block : next)
        joined += block;
    next.clear();
    const QString pack = "assets.pak";
    if (!writeText(work + "/v1/" + pack, old) || !writeText(work + "/v2/" + pack, joined))
        return false;
    const QString mirror = work + "/mirror";
    QString error = runTool(
        KVL_PUBLISH, {"--quiet", "--pack-suffix", ".pak", work + "/v1", mirror, "1", clientType});
    if (error.isEmpty())
        error = runTool(KVL_PUBLISH, {"--quiet", "--pack-suffix", ".pak", "--previous",
                                      mirror + "/1/" + clientType + ".ini", work + "/v2", mirror,
                                      "2", clientType});
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kvl-publish: %s\n", qPrintable(error));
        return false;
    }
    NginxServer web(mirror);
    if (!web.start())
        return false;
    const QString install = prepareInstall(work, web.baseUrl());
    if (!writeText(install + "/" + pack, old))
        return false;
    // Nothing large is left in this process: a child spawned from it counts
    // the parent's pages in its own peak RSS until it execs.
    const QByteArray expected = QCryptographicHash::hash(joined, QCryptographicHash::Md5);
    const qint64 packSize = joined.size();
    old = QByteArray();
    joined = QByteArray();
    Spawned spawned = spawnProgram(install + "/update", {"--nouser", clientType, "2"}, install,
                                   updaterEnvironment(work), true);
    const Outcome run = waitWatchingPeak(spawned);
    qint64 fetched = 0;
    for (const QString &line : web.accessLogLines()) {
        if (line.contains("/2/") && !line.contains(clientType + ".ini"))
            fetched += line.section(' ', 3, 3).toLongLong();
    }
    qint64 applyMs = -1;
    QFile log(install + "/update.log");
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            const int at = line.indexOf("Delta of " + pack.toUtf8() + ".gz applied in ");
            if (at >= 0)
                applyMs = line.mid(at).split(' ').value(5).toLongLong();
        }
    }
    QFile installed(install + "/" + pack);
    QCryptographicHash md5(QCryptographicHash::Md5);
    const bool right =
        installed.open(QIODevice::ReadOnly) && md5.addData(&installed) && md5.result() == expected;
    const qint64 full = QFileInfo(mirror + "/2/files/" + pack + ".gz").size();
    std::printf("%-8s %lld bytes, %lld new: fetched %lld bytes of %lld (target <= 4300000), "
                "applied in %.2f s (target <= 2 s), peak RSS %ld MB (target <= 300 MB), "
                "whole run %.2f s (exit %d%s)\n",
                "delta", static_cast<long long>(packSize), static_cast<long long>(newBytes),
                static_cast<long long>(fetched), static_cast<long long>(full), applyMs / 1000.0,
                run.peakKb / 1024, run.ms / 1000.0, run.status, right ? "" : ", not installed");
    result("delta_fetched_mb", fetched / 1e6);
    result("delta_full_mb", full / 1e6);
    result("delta_apply_s", applyMs / 1000.0);
    result("delta_rss_mb", run.peakKb / 1024.0);
    QDir(work).removeRecursively();
    return run.status == 0 && right && applyMs >= 0;
}

// A product of 200 files of 5 MiB of which 20 changed by 2% each: the update
// by deltas beside the same update published without them.
bool benchDeltaProduct(const QString &work)
{
    constexpr int count = 200;
    constexpr int changed = 20;
    constexpr qint64 size = 5LL << 20;
    const QString v1 = work + "/v1";
    const QString v2 = work + "/v2";
    qint64 changedBytes = 0;
    for (int i = 0; i < count; ++i) {
        const QString name = QString("d%1/f%2.bin").arg(i / 20).arg(i);
        if (makeTestFile(v1 + "/" + name, size, 100 + i).isEmpty())
            return false;
        QDir().mkpath(QFileInfo(v2 + "/" + name).absolutePath());
        if (i % (count / changed) != 0) {
            if (::link(QFile::encodeName(v1 + "/" + name).constData(),
                       QFile::encodeName(v2 + "/" + name).constData()) != 0)
                return false;
            continue;
        }
        QFile file(v1 + "/" + name);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QByteArray data = file.readAll();
        QRandomGenerator random{quint32(i)};
        for (int part = 0; part < 2; ++part) {
            const int at = random.bounded(int(size - 52429));
            for (int k = 0; k < 52429; ++k)
                data[at + k] = char(random.generate());
        }
        if (!writeText(v2 + "/" + name, data))
            return false;
        changedBytes += size;
    }
    const QString mirror = work + "/mirror";
    const QString previous = mirror + "/1/" + clientType + ".ini";
    QString error = runTool(KVL_PUBLISH, {"--quiet", v1, mirror, "1", clientType});
    if (error.isEmpty())
        error =
            runTool(KVL_PUBLISH, {"--quiet", "--previous", previous, v2, mirror, "2", clientType});
    if (error.isEmpty())
        error = runTool(KVL_PUBLISH, {"--quiet", "--no-deltas", "--previous", previous, v2, mirror,
                                      "3", clientType});
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kvl-publish: %s\n", qPrintable(error));
        return false;
    }
    NginxServer web(mirror);
    if (!web.start())
        return false;
    struct Figures {
        Outcome run;
        qint64 fetched = 0;
    } figures[2];
    const QStringList versions{"2", "3"};
    for (int v = 0; v < 2; ++v) {
        const QString install = prepareInstall(work, web.baseUrl());
        QDirIterator it(v1, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString from = it.next();
            const QString to = install + from.mid(v1.size());
            QDir().mkpath(QFileInfo(to).absolutePath());
            if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
                return false;
        }
        const int logBefore = web.accessLogLines().size();
        Spawned spawned = spawnProgram(install + "/update", {"--nouser", clientType, versions[v]},
                                       install, updaterEnvironment(work), true);
        figures[v].run = waitFor(spawned);
        for (const QString &line : web.accessLogLines().mid(logBefore)) {
            if (!line.contains(clientType + ".ini"))
                figures[v].fetched += line.section(' ', 3, 3).toLongLong();
        }
        if (figures[v].run.status != 0)
            return false;
    }
    const double share = 100.0 * double(figures[0].fetched) / double(changedBytes);
    const double ratio = double(figures[0].run.ms) / double(std::max<qint64>(1, figures[1].run.ms));
    std::printf("%-8s %d x %lld bytes, %d changed by 2%%: by deltas %lld bytes fetched, %.2f%% of "
                "the changed files (target <= 5%%), %.2f s; whole files %lld bytes, %.2f s; "
                "%.2fx (target <= 1.0x)\n",
                "deltas", count, static_cast<long long>(size), changed,
                static_cast<long long>(figures[0].fetched), share, figures[0].run.ms / 1000.0,
                static_cast<long long>(figures[1].fetched), figures[1].run.ms / 1000.0, ratio);
    result("deltas_fetched_pct", share);
    result("deltas_update_s", figures[0].run.ms / 1000.0);
    result("deltas_whole_s", figures[1].run.ms / 1000.0);
    QDir(work).removeRecursively();
    return true;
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
        ok = benchVerify("verify", work.filePath("verify"), big, repeat, false) && ok;
    if (which == "verifymany") {
        // Only on request: a minute to publish and install.
        const Product many = describe(smallCount, 8192, "d%1/f%2.bin", 1000);
        ok = benchVerify("verifymany", work.filePath("verifymany"), many, repeat, true) && ok;
    }
    if (which == "resume" || which == "all")
        ok = benchResume(work.filePath("resume"), 4 * (sizeMb << 20)) && ok;
    if (which == "delta" || which == "all")
        ok = benchDelta(work.filePath("delta")) && ok;
    if (which == "deltas" || which == "all")
        ok = benchDeltaProduct(work.filePath("deltas")) && ok;
    return ok ? 0 : 1;
}

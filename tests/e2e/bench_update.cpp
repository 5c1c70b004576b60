// Benchmark, not a test: the whole updater, unattended, on a 1 GB product
// (four 256 MB files) from nginx into an empty installation, next to the same
// work done with curl (four transfers in parallel), md5sum and cp.
//
//   bench_update [--size-mb N] [--work DIR]
//
// Prints both wall times, their ratio and the updater's peak resident memory.
#include "tests/fixtures/fixturesupport.h"
#include "tests/fixtures/nginxserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

namespace
{
struct Outcome {
    int status = -1;
    qint64 ms = 0;
    long peakKb = 0;
};

// Runs a program to its end from a working directory with extra environment
// entries; wait4 gives its own peak RSS.
Outcome spawnAndWait(const QString &program, const QStringList &args, const QString &cwd,
                     const QStringList &env = {})
{
    QList<QByteArray> storage;
    storage << QFile::encodeName(program);
    for (const QString &a : args)
        storage << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    QList<QByteArray> envStorage;
    for (char **e = environ; *e; ++e)
        envStorage << QByteArray(*e);
    for (const QString &e : env)
        envStorage << e.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &s : envStorage)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd);
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
    QDir::setCurrent(oldCwd);
    if (rc != 0)
        return outcome;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) == pid) {
        outcome.ms = timer.elapsed();
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.peakKb = usage.ru_maxrss;
    }
    return outcome;
}

void dropTree(const QString &path)
{
    QDir(path).removeRecursively();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 256;
    QString workBase = QDir::tempPath();
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--size-mb")
            sizeMb = args[i + 1].toLongLong();
        else if (args[i] == "--work")
            workBase = args[i + 1];
    }
    const int files = 4;
    QTemporaryDir work(workBase + "/bench_update-XXXXXX");
    if (!work.isValid())
        return 1;
    const QString tree = work.filePath("tree");
    const QString mirror = work.filePath("mirror");
    std::printf("making %d files of %lld MB...\n", files, sizeMb);
    for (int i = 0; i < files; ++i)
        makeTestFile(tree + QString("/data/part%1.bin").arg(i), sizeMb << 20, 40 + i);
    QString error = runTool(KVL_PUBLISH, {"--quiet", tree, mirror, "1", "client_linux_amd64"});
    if (!error.isEmpty()) {
        std::fprintf(stderr, "kvl-publish: %s\n", qPrintable(error));
        return 1;
    }
    NginxServer web(mirror);
    if (!web.start()) {
        std::fprintf(stderr, "nginx: %s\n", qPrintable(web.errorString()));
        return 1;
    }
    const QString base = web.baseUrl() + "1/files/data/";

    // The same work by hand: fetch in parallel, check, install.
    const QString fetched = work.filePath("fetched");
    const QString handInstall = work.filePath("hand");
    QDir().mkpath(fetched);
    QDir().mkpath(handInstall + "/data");
    QStringList script;
    script << "set -e";
    for (int i = 0; i < files; ++i)
        script
            << QString("curl -sSf -o %1/part%2.bin %3part%2.bin &").arg(fetched).arg(i).arg(base);
    script << "wait" << QString("md5sum %1/*.bin > /dev/null").arg(fetched)
           << QString("cp %1/*.bin %2/data/").arg(fetched, handInstall);
    const Outcome hand = spawnAndWait("/bin/sh", {"-c", script.join('\n')}, work.path());
    dropTree(fetched);
    dropTree(handInstall);

    // The updater.
    const QString install = work.filePath("install");
    const QString tmp = work.filePath("tmp");
    QDir().mkpath(install);
    QDir().mkpath(tmp);
    QFile::copy(KVL_UPDATE, install + "/update");
    QFile mirrors(install + "/mirrors.ini");
    if (!mirrors.open(QIODevice::WriteOnly))
        return 1;
    mirrors.write("[mirrors]\nsize=1\n1\\mirror=m0\n[m0]\nurl=" + web.baseUrl().toUtf8() + "\n");
    mirrors.close();
    const Outcome updater =
        spawnAndWait(install + "/update", {"--nouser", "client_linux_amd64", "1"}, install,
                     {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + tmp});

    std::printf("product: %d files, %lld MB\n", files, files * sizeMb);
    std::printf("curl x%d + md5sum + cp: %8.2f s (exit %d)\n", files, hand.ms / 1000.0,
                hand.status);
    std::printf("update --nouser:        %8.2f s (exit %d), peak RSS %ld MB\n", updater.ms / 1000.0,
                updater.status, updater.peakKb / 1024);
    if (hand.ms > 0)
        std::printf("ratio: %.2f (target <= 1.25), peak RSS target < 80 MB\n",
                    static_cast<double>(updater.ms) / static_cast<double>(hand.ms));
    return updater.status == 0 && hand.status == 0 ? 0 : 1;
}

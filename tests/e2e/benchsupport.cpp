/*
 * Starts programs with posix_spawn, measures them through wait4, and builds the product, mirror
 * and installation that a benchmark runs against. describe fills a Product in memory, makeProduct
 * turns it into files and a published mirror, prepareInstall lays out the installation, and
 * spawnUpdater or runUpdater starts the copy in it. These steps agree on fixed names below one
 * work directory: tree, mirror, install and tmp. A Spawned carries the pid and the running timer
 * from spawnProgram to waitFor, which reaps the child and fills an Outcome.
 */
#include "tests/e2e/benchsupport.h"

#include "tests/fixtures/fixturesupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

const QString benchClientType = "client_linux_amd64";
const QString benchVersion = "1";

Spawned spawnProgram(const QString &program, const QStringList &args, const QString &cwd,
                     const QStringList &env, bool quiet)
{
    // argv will point into these byte arrays, so the list must be complete before the pointers are
    // taken and must outlive posix_spawn.
    QList<QByteArray> storage;
    storage << QFile::encodeName(program);
    for (const QString &a : args)
        storage << a.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    QList<QByteArray> envStorage;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // Compared in lower case, so that http_proxy= and HTTPS_PROXY= are both dropped.
        if (!entry.toLower().contains("_proxy="))
            envStorage << entry;
    }
    for (const QString &e : env)
        envStorage << e.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &s : envStorage)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // The child inherits the working directory of this process, so it is switched for the spawn
    // and restored afterwards. The switch affects the whole process, other threads included.
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd);
    Spawned spawned;
    spawned.timer.start();
    // The updater's log and the tools' chatter would drown the figures.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error instead of setting errno. A pid of 0 marks the failed start,
    // and waitFor then returns the default Outcome with status -1.
    if (posix_spawn(&spawned.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        spawned.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    QDir::setCurrent(oldCwd);
    return spawned;
}

Outcome waitFor(Spawned &spawned)
{
    Outcome outcome;
    int status = 0;
    struct rusage usage;
    // The pid is tested first because wait4 with pid 0 would wait for any child of the process
    // group.
    if (spawned.pid > 0 && wait4(spawned.pid, &status, 0, &usage) == spawned.pid) {
        outcome.ms = spawned.timer.elapsed();
        // Death by a signal gives -1, like a failed start, but with the figures filled in.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.peakKb = usage.ru_maxrss;
        // Microseconds are summed before the division: 1.6 s user and 0.7 s system give 1000 +
        // 1300000 / 1000 = 2300 ms.
        outcome.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    }
    return outcome;
}

Outcome runProgram(const QString &program, const QStringList &args, const QString &cwd,
                   const QStringList &env)
{
    Spawned spawned = spawnProgram(program, args, cwd, env);
    return waitFor(spawned);
}

Outcome runScript(const QStringList &lines, const QString &cwd)
{
    return runProgram("/bin/sh", {"-c", "set -e\n" + lines.join('\n')}, cwd);
}

bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

Product describe(int count, qint64 size, const QString &pattern, int perDirectory)
{
    Product product;
    for (int i = 0; i < count; ++i) {
        // With 100 per directory, file 250 of "d%1/f%2.bin" becomes "d2/f250.bin". perDirectory
        // must not be 0.
        product.paths << pattern.arg(i / perDirectory).arg(i);
        product.sizes << size;
    }
    return product;
}

bool makeProduct(const QString &work, Product &product)
{
    const QString tree = work + "/tree";
    product.md5s.clear();
    for (int i = 0; i < product.paths.size(); ++i) {
        // md5s stays parallel to paths and sizes; an empty string means the file could not be
        // made.
        product.md5s << makeTestFile(tree + "/" + product.paths[i], product.sizes[i], 40 + i);
        if (product.md5s.last().isEmpty())
            return false;
    }
    const QString error =
        runTool(KVL_PUBLISH, {"--quiet", tree, work + "/mirror", benchVersion, benchClientType});
    if (!error.isEmpty())
        std::fprintf(stderr, "kvl-publish: %s\n", qPrintable(error));
    return error.isEmpty();
}

QString prepareInstall(const QString &work, const QString &mirrorUrl, const QByteArray &mirrorLines,
                       const QByteArray &updateLines)
{
    const QString install = work + "/install";
    // A record or partial download of an earlier run would otherwise be resumed and falsify the
    // figures. The mirror stays.
    QDir(install).removeRecursively();
    QDir(work + "/tmp").removeRecursively();
    QDir().mkpath(install);
    QDir().mkpath(work + "/tmp");
    QFile::copy(KVL_UPDATE, install + "/update");
    // [m0] comes last, so mirrorLines become further keys of that section.
    writeText(install + "/mirrors.ini", "[mirrors]\nsize=1\n1\\mirror=m0\n[m0]\nurl=" +
                                            mirrorUrl.toUtf8() + "\n" + mirrorLines);
    if (!updateLines.isEmpty())
        writeText(install + "/update.ini", "[update]\n" + updateLines);
    return install;
}

QStringList updaterEnvironment(const QString &work)
{
    return {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + work + "/tmp",
            "XDG_RUNTIME_DIR=" + work + "/tmp"};
}

Spawned spawnUpdater(const QString &work)
{
    const QString updater = work + "/install/update";
    const QStringList args{"--nouser", benchClientType, benchVersion};
    // For a look inside, e.g. KVL_BENCH_WRAP="/usr/bin/valgrind --tool=massif"; the
    // figures are then the wrapper's.
    QStringList wrap = qEnvironmentVariable("KVL_BENCH_WRAP").split(' ', Qt::SkipEmptyParts);
    if (wrap.isEmpty())
        return spawnProgram(updater, args, work + "/install", updaterEnvironment(work), true);
    const QString program = wrap.takeFirst();
    return spawnProgram(program, wrap + QStringList{updater} + args, work + "/install",
                        updaterEnvironment(work), true);
}

Outcome runUpdater(const QString &work)
{
    Spawned spawned = spawnUpdater(work);
    return waitFor(spawned);
}

qint64 median(QList<qint64> values)
{
    std::sort(values.begin(), values.end());
    // An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

void result(const QString &name, double value)
{
    std::printf("RESULT %s %.4f\n", qPrintable(name), value);
    std::fflush(stdout);
}

bool allZero(const QList<int> &statuses)
{
    // An empty list counts as all zero.
    return std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 0; });
}

QString argValue(const QStringList &args, const QString &name, const QString &fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
}

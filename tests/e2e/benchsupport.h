#pragma once

// What the whole-updater benchmarks share: programs started and timed with
// their peak RSS, products published below a work directory, installations
// with the built updater, and the "RESULT name value" lines for scripts/bench.
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

extern const QString benchClientType;
extern const QString benchVersion;

struct Outcome {
    int status = -1;
    qint64 ms = 0;
    long peakKb = 0;
    // User and system time of the program.
    qint64 cpuMs = 0;
};

struct Spawned {
    pid_t pid = 0;
    QElapsedTimer timer;
};

// Starts a program from a working directory with extra environment entries,
// without the proxies of the environment (the mirrors are on the loopback).
// Its standard output goes to /dev/null, and with quiet its errors too.
Spawned spawnProgram(const QString &program, const QStringList &args, const QString &cwd,
                     const QStringList &env = {}, bool quiet = false);
// wait4 gives the program's own peak RSS.
Outcome waitFor(Spawned &spawned);
Outcome runProgram(const QString &program, const QStringList &args, const QString &cwd,
                   const QStringList &env = {});
// The lines run by /bin/sh with set -e.
Outcome runScript(const QStringList &lines, const QString &cwd);

bool writeText(const QString &path, const QByteArray &text);

struct Product {
    QStringList paths; // relative to the tree and below the mirror's files/
    QList<qint64> sizes;
    QStringList md5s; // filled by makeProduct
};

// count files of size bytes named pattern.arg(i / perDirectory).arg(i).
Product describe(int count, qint64 size, const QString &pattern, int perDirectory);
// Makes the tree below work/tree and publishes it below work/mirror.
bool makeProduct(const QString &work, Product &product);

// An installation below work/install that holds the updater, a mirrors file
// naming mirrorUrl (with the section's further lines) and, when not empty,
// the group "update" of update.ini; work/tmp is its temporary directory.
QString prepareInstall(const QString &work, const QString &mirrorUrl,
                       const QByteArray &mirrorLines = {}, const QByteArray &updateLines = {});
QStringList updaterEnvironment(const QString &work);
// The updater of work/install, unattended, to its end.
Outcome runUpdater(const QString &work);
Spawned spawnUpdater(const QString &work);

qint64 median(QList<qint64> values);
void result(const QString &name, double value);
bool allZero(const QList<int> &statuses);
QString argValue(const QStringList &args, const QString &name, const QString &fallback);

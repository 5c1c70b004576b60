/*
 * Connects to a run's signals on construction and stores what they report, so that a test can
 * start the run, wait for its end and then compare the log, phases, failures and counters. The
 * stored values are not reset: a second start of the same run adds to them. The connections last
 * as long as the run, so the probe has to outlive its last signal.
 */
#pragma once

// Everything a run reports, gathered for the run tests.
#include "run/updaterun.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QtTest>

class RunProbe
{
public:
    using Phase = UpdateRun::Phase;

    explicit RunProbe(UpdateRun &run) : run(run)
    {
        QObject::connect(&run, &UpdateRun::message, [this](const QString &text) { log << text; });
        QObject::connect(&run, &UpdateRun::phaseChanged, [this](Phase phase) {
            // Repeats in a row collapse into one entry, while a phase entered again later is
            // listed again.
            if (phases.isEmpty() || phases.last() != phase)
                phases << phase;
        });
        QObject::connect(&run, &UpdateRun::progress, [this](quint64 done, quint64 total) {
            lastDone = done;
            lastTotal = total;
        });
        QObject::connect(&run, &UpdateRun::finished, [this] { ++finished; });
        QObject::connect(&run, &UpdateRun::cancelled, [this] { ++cancelled; });
        QObject::connect(&run, &UpdateRun::failed,
                         [this](const QString &reason) { failures << reason; });
    }

    int ends() const { return finished + cancelled + static_cast<int>(failures.size()); }
    bool waitForEnd(int timeoutMs)
    {
        const int before = ends();
        QElapsedTimer timer;
        // Only the run's stopping or the timeout ends the loop.
        timer.start();
        while (run.isRunning() && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        // Stray reports after the end would show up here.
        QTest::qWait(50);
        return !run.isRunning() && ends() >= before;
    }
    QString logText() const { return log.join('\n'); }

    UpdateRun &run;
    QStringList log;
    QList<Phase> phases;
    QStringList failures;
    quint64 lastDone = 0;
    quint64 lastTotal = 0;
    int finished = 0;
    int cancelled = 0;
};

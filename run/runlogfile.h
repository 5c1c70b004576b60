#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>

class UpdateRun;

// "update.log" in the installation directory: every line a run logs, each
// with its UTC time, so that support can ask for it after the window has
// closed. It begins with a header (updater, command line, what is updated,
// from where) and ends each run with a summary. The previous program run's
// log is kept as "update.log.1".
//
// Lines are gathered and written once per event-loop turn (a check of
// 100,000 up-to-date files logs a line for each), at once when many have
// gathered, with each summary, and when the object goes: a killed program
// loses at most the lines of the turn it was in.
class RunLogFile : public QObject
{
    Q_OBJECT

public:
    // What a run's summary line tells.
    struct Summary {
        // "finished", "cancelled", "failed", or "interrupted" when the
        // program ended while the run went on.
        QString result;
        // Negative: not known here.
        int exitCode = -1;
        quint64 bytesFetched = 0;
        int filesInstalled = 0;
        qint64 elapsedMs = 0;
    };

    explicit RunLogFile(QObject *parent = nullptr);
    // Writes the summary of a run that nobody ended with writeSummary().
    ~RunLogFile() override;

    // Rotates and opens the log below rootPath, once per program run; false
    // when it cannot be written (the update goes on without it). Then logs
    // the header and follows the run: its lines, and its summary at each end.
    bool open(const QString &rootPath, const UpdateRun *run);
    bool isOpen() const { return file.isOpen(); }
    // Appends the line, every line of it with the time of this call,
    // passwords of URLs left out; it reaches the file at the end of the
    // event-loop turn, or with flush().
    void write(const QString &line);
    // Writes what has gathered; for whoever is about to end the program.
    void flush();
    // The summary is then written by whoever knows the exit code, through
    // writeSummary(), instead of at the run's end.
    void holdSummary() { summaryHeld = true; }
    // The summary of the last run with its exit code; once per run.
    void writeSummary(int exitCode);

    static QString header(const QString &updaterVersion, const QStringList &arguments,
                          const QString &clientType, int version, const QStringList &mirrors);
    static QString summaryLine(const Summary &summary);

private:
    void follow(const UpdateRun *run);
    void beginRun();
    void endRun(const QString &result);

    QFile file;
    // Stamped lines not written yet.
    QByteArray pending;
    bool flushPosted = false;
    // The stamp of the second stampSecond, made once per second.
    qint64 stampSecond = -1;
    QByteArray stampText;
    bool tried = false;
    bool summaryHeld = false;
    // A run began and its summary is not written yet.
    bool summaryDue = false;
    QElapsedTimer clock;
    Summary summary;
    // The download's count when it began: what was there before is not fetched.
    qint64 downloadBase = -1;
    bool downloading = false;
};

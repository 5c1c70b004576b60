#pragma once

#include "download/deltaplan.h"

#include <QHash>
#include <QObject>
#include <QString>

class DeltaApplier;
class DeltaIndexFetch;
class MarkedFileList;
class StreamScheduler;

// The deltas of one download: fetches their index once the check has found
// which files to fetch have an installed copy, offers the fitting deltas to
// the scheduler in place of those files, applies each fetched delta off the
// event loop and sends a file back to be fetched whole when its delta fails
// in any way. The owner keeps the marks of the list.
class DeltaDownload : public QObject
{
    Q_OBJECT

public:
    explicit DeltaDownload(QObject *parent = nullptr);
    ~DeltaDownload() override;

    void setup(const QString &clientType, const QString &installDirectory,
               const QString &downloadDirectory, int timeoutSeconds);
    // A new list to download; nothing is known of its installed copies.
    void reset(const MarkedFileList *list);
    void noteInstalled(int file, const QString &md5);
    const DeltaPlan &plan() const { return deltas; }

    // Asks an idle connected stream for the index when a delta could help;
    // indexDone() follows. False when the download goes on without one.
    bool fetchIndex(const StreamScheduler &scheduler);
    // The slot whose stream fetches the index, -1 when none does.
    int indexStream() const;
    void onIndexPart();
    void onIndexFailed(const QString &reason);

    // The scheduler's substitute: the delta to fetch in place of a file.
    bool substitute(int file, QString *path, QString *checksum, qint64 *size) const;
    // A stream has fetched the file's delta: it is applied. False when the
    // file had no delta to fetch.
    bool applyFetched(int stream, int file);
    // The file's delta could not be fetched: the whole file from now on.
    void fetchFailed(int file, const QString &reason);
    // Nothing is reported after it; returns once no delta is being applied.
    void cancel();

signals:
    void message(const QString &text);
    // The index was read, or failed: the download may begin.
    void indexDone();
    // The file's new content is in the download, checked.
    void applied(int file);
    // Its delta failed when applied: the file is to be fetched whole.
    void wholeNeeded(int file);

private:
    void onIndexFetched(const QString &reason);
    void onApplied(int file, const QString &reason, qint64 milliseconds);
    void giveUp(int file, const QString &why);

    QString clientType;
    QString installDirectory;
    QString downloadDirectory;
    const MarkedFileList *files = nullptr;
    DeltaPlan deltas;
    DeltaIndexFetch *indexFetch;
    DeltaApplier *applier;
    // The stream that fetched each delta being applied.
    QHash<int, int> applyingStream;
};

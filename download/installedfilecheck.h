#pragma once

#include "core/productfilelist.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

// Compares installed files and copies left in the download directory with
// their checksums on a pool of threads, so that a large installation is
// hashed on several cores while the event loop keeps running. Results are
// reported in list order, on the owner's thread, whatever order the files
// were hashed in.
class InstalledFileCheck : public QObject
{
    Q_OBJECT

public:
    enum class Result {
        UpToDate,   // the installed file matches
        Downloaded, // the copy in the download directory is whole and matches
        Missing,    // neither: the file has to be fetched; a damaged copy is removed
        Partial,    // missing, and the copy is shorter: its fetch continues it
    };
    Q_ENUM(Result)

    explicit InstalledFileCheck(QObject *parent = nullptr);
    // Cancels and waits for the files being hashed.
    ~InstalledFileCheck() override;

    // The number of cores, at most 16.
    static int defaultThreadCount();
    // Files hashed at once; 1 checks one file after the other, in list order.
    void setThreadCount(int count);
    int threadCount() const { return threads; }

    // Checks every entry of the list: the installed file (the unpacked one
    // for a packed entry), else the copy in the download directory. The
    // threads read a copy of the list that nothing writes to, so the owner
    // may mark or replace its own list meanwhile.
    void start(const QString &installDirectory, const QString &downloadDirectory,
               const ProductFileList &list);
    // Nothing is reported after it; returns once no file is being read.
    void cancel();
    bool isRunning() const { return running; }
    // The MD5 of the installed file (unpacked) of an entry reported Missing
    // or Partial, empty when there is none or it could not be read.
    QString installedChecksum(int index) const;

signals:
    void fileChecked(int index, InstalledFileCheck::Result result);
    // After the last fileChecked.
    void finished();

private:
    struct Shared;
    void deliver();

    QThreadPool pool;
    int threads = 1;
    bool running = false;
    int nextToReport = 0;
    std::shared_ptr<Shared> shared;
};

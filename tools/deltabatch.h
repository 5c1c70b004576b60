#pragma once

#include "core/deltaindex.h"
#include "tools/deltamaker.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <mutex>
#include <vector>

// The deltas of one publish, by entry of its list. Most are made by the
// worker that has just published their file, beside the work on the others;
// only a delta whose file name another delta might need as a directory
// ("a" beside "a.zst/b") waits until every file is published and all deltas
// are known.
class DeltaBatch
{
public:
    // An earlier version's content of an installed path.
    struct Base {
        QString version;
        QString publishedPath;
        bool packed = false;
        QString contentChecksum;
        qint64 contentSize = 0;
    };
    // The new content of an installed path, as published.
    struct Target {
        QString installedPath;
        QString content; // MD5
        qint64 contentSize = 0;
        qint64 publishedSize = 0;
    };
    struct Job {
        int entry = 0;
        DeltaMaker::Job work;
        DeltaMaker::Result result;
        DeltaIndex::Delta delta;
    };

    // `bases` by installed path; every path that may get a delta is in it.
    DeltaBatch(const QString &staging, const QString &treeRoot, int entries,
               const QHash<QString, QVector<Base>> &bases);

    // True when the entry's deltas can be made as soon as it is published.
    bool isEarly(const QString &installedPath) const;
    // Makes the entry's deltas now; safe from many threads for different
    // entries. Empty, or why the publication is wrong.
    QString makeNow(int entry, const Target &target);
    // Plans the entry's deltas for finish().
    void defer(int entry, const Target &target);
    // Makes the deferred deltas on `jobs` workers, but those whose file
    // another delta needs as a directory (with a note). False with errors.
    bool finish(int jobs, QStringList *notes, QMap<int, QString> *errors);

    // Every delta tried, in the order of the entries and their bases.
    std::vector<const Job *> jobs() const;

private:
    std::vector<Job> jobsFor(int entry, const Target &target) const;
    QString make(Job *job);

    QString staging;
    QString treeRoot;
    const QHash<QString, QVector<Base>> &bases;
    QSet<QString> blocked; // installed paths whose delta file may be another's directory
    std::vector<std::vector<Job>> byEntry;
    std::vector<int> deferred;
    std::mutex lock; // for the directories
    QSet<QString> directories;
};

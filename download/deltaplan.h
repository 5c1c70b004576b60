#pragma once

#include "core/deltaindex.h"

#include <QString>
#include <QVector>

class ProductFileList;

// Which files of a download are fetched as deltas of their installed copy.
// A file is offered as a delta when its installed content is the delta's base
// and the delta yields exactly what the list names (MD5 and length, unpacked
// for a packed entry); it goes back to the whole file for good once anything
// about its delta fails. Also keeps the bytes the deltas save, so that the
// progress counts what is actually fetched.
class DeltaPlan
{
public:
    enum class State {
        None,     // fetched whole
        Planned,  // its delta is to be fetched
        Applying, // its delta is here and being applied
        Applied,  // the new content is in the download
    };

    // Forgets everything; count files, none with a known installed copy.
    void reset(int count);
    // The MD5 of the installed copy of a file that is to be fetched.
    void noteInstalled(int file, const QString &md5);
    // Some file to fetch has an installed copy a delta could start from.
    bool hasCandidates() const { return candidates > 0; }
    // Picks the deltas of index that fit; returns how many were picked.
    int choose(const DeltaIndex &index, const ProductFileList &list);

    State state(int file) const;
    // The delta to fetch for a planned file, else null.
    const DeltaIndex::Delta *delta(int file) const;
    // The delta of a file in any state but None, else null.
    const DeltaIndex::Delta *chosen(int file) const;
    // The installed path the delta starts from (the unpacked name for a
    // packed entry).
    static QString installedPath(const ProductFileList &list, int file);

    void startApplying(int file);
    void applied(int file);
    // The whole file from now on.
    void fallBack(int file);

    // Bytes of the list's files that are not fetched because of deltas,
    // planned or done, and of those done.
    quint64 savedTotal() const { return saved; }
    quint64 savedApplied() const { return savedDone; }
    // Bytes of the deltas that are here and being applied.
    quint64 applyingBytes() const { return applying; }

private:
    struct Item {
        QString installedMd5;
        State state = State::None;
        DeltaIndex::Delta delta;
        quint64 fullSize = 0;
    };
    quint64 savingOf(const Item &item) const;

    QVector<Item> items;
    int fileCount = 0;
    int candidates = 0;
    quint64 saved = 0;
    quint64 savedDone = 0;
    quint64 applying = 0;
};

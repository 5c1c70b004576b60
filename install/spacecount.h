#pragma once

#include <QString>
#include <QtGlobal>

struct ProductFileEntry;

// Adds up the room an install needs on the installation's file system: what
// the new files add over the old ones, plus what the largest batch holds
// beside the old files until it is renamed. Plain files are linked, not
// copied, when the download lies on the same file system.
class SpaceCount
{
public:
    SpaceCount(const QString &sourceRoot, const QString &targetRoot, int batchFiles,
               quint64 batchBytes);

    // One entry to install, over an installed file of oldSize bytes (0: none).
    void add(const ProductFileEntry &entry, quint64 oldSize);
    quint64 needed() const;

private:
    const int batchFiles;
    const quint64 batchBytes;
    bool linked = false;
    quint64 growth = 0;
    quint64 largestBatch = 0;
    quint64 batchBeside = 0;
    quint64 batchStaged = 0;
    int batchCount = 0;
};

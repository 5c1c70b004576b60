#include "download/markedfilelist.h"

bool MarkedFileList::initializeByProductIni(const QString &path)
{
    if (!ProductFileList::initializeByProductIni(path))
        return false;
    readyCount = 0;
    readyBound = -1;
    readySize = 0;
    downloadedCount = 0;
    downloadedBound = -1;
    downloadedSize = 0;
    return true;
}

void MarkedFileList::markReady(int index)
{
    Stored &entry = files[index];
    const unsigned int flags = entry.flags;
    entry.flags = (flags & ~(F_READY | F_PENDING)) | F_READY;
    if (!(flags & F_READY)) {
        ++readyCount;
        readySize += entry.fileSize;
    }
    readyBound = getTaskListMinimumBound(F_READY, readyBound);
    markDownloaded(index);
}

void MarkedFileList::markDownloaded(int index)
{
    Stored &entry = files[index];
    const unsigned int flags = entry.flags;
    entry.flags = (flags & ~(F_PENDING | F_DOWNLOADED)) | F_DOWNLOADED;
    if (!(flags & F_DOWNLOADED)) {
        ++downloadedCount;
        downloadedSize += entry.fileSize;
    }
    downloadedBound = getTaskListMinimumBound(F_DOWNLOADED, downloadedBound);
}

void MarkedFileList::markNoFile(int index, bool update)
{
    files[index].flags &= ~(F_READY | F_PENDING);
    if (update)
        updateCompletionInfo();
}

void MarkedFileList::resetPendingMark(int index)
{
    files[index].flags &= ~F_PENDING;
}

void MarkedFileList::resetMarks()
{
    resetFlags(F_READY | F_PENDING | F_DOWNLOADED);
}

int MarkedFileList::getNextFileMarkPending()
{
    const int size = getSize();
    for (int i = readyBound + 1; i < size; ++i) {
        Stored &entry = files[i];
        if (!(entry.flags & (F_READY | F_PENDING | F_DOWNLOADED))) {
            entry.flags |= F_PENDING;
            return i;
        }
    }
    return -1;
}

int MarkedFileList::getTaskListMinimumBound(unsigned int mask, int bound) const
{
    const int size = getSize();
    int j = bound;
    while (j + 1 < size && (files.at(j + 1).flags & mask))
        ++j;
    return j;
}

void MarkedFileList::getTaskAggregateInfo(unsigned int mask, int *bound, int *count,
                                          unsigned long long *size) const
{
    int runEnd = -1;
    int marked = 0;
    unsigned long long sum = 0;
    const int total = getSize();
    for (int i = 0; i < total; ++i) {
        const Stored &entry = files.at(i);
        if (!(entry.flags & mask))
            continue;
        ++marked;
        sum += entry.fileSize;
        if (runEnd == i - 1)
            runEnd = i;
    }
    if (bound)
        *bound = runEnd;
    if (count)
        *count = marked;
    if (size)
        *size = sum;
}

void MarkedFileList::updateCompletionInfo()
{
    getTaskAggregateInfo(F_READY, &readyBound, &readyCount, &readySize);
    getTaskAggregateInfo(F_DOWNLOADED, &downloadedBound, &downloadedCount, &downloadedSize);
}

/*
 * Keeps a mark for each entry of the file list, with running totals of the Ready and Downloaded
 * marks. getNextFileMarkPending() hands out an unmarked file as Pending; it then becomes Ready or
 * Downloaded, or returns to the pool through resetPendingMark(). Setting a mark adjusts count,
 * size and bound at once, but clearing Ready or Downloaded does not: the totals are right again
 * only after updateCompletionInfo().
 */
#include "download/markedfilelist.h"

#include <QFile>

namespace
{
using Mark = MarkedFileList::Mark;
using Marks = MarkedFileList::Marks;

constexpr unsigned int bits(Marks marks)
{
    return static_cast<unsigned int>(marks.toInt());
}

constexpr unsigned int ready = static_cast<unsigned int>(Mark::Ready);
constexpr unsigned int pending = static_cast<unsigned int>(Mark::Pending);
constexpr unsigned int downloaded = static_cast<unsigned int>(Mark::Downloaded);
} // namespace

bool MarkedFileList::initializeByProductIni(const QString &path)
{
    QFile file(path);
    // Read as QSettings reads what it cannot open.
    return file.open(QIODevice::ReadOnly) ? initializeByProductText(file.readAll())
                                          : ProductFileList::initializeByProductIni(path);
}

bool MarkedFileList::initializeByProductText(const QByteArray &text)
{
    if (!ProductFileList::initializeByProductText(text))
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
    // The flags from before the change decide below whether the file is counted, so marking it
    // twice adds its size once.
    const unsigned int flags = entry.flags;
    entry.flags = (flags & ~(ready | pending)) | ready;
    if (!(flags & ready)) {
        ++readyCount;
        readySize += entry.fileSize;
    }
    // Searches onward from the old bound: with 0, 1 and 3 ready the bound is 1, and marking 2
    // moves it to 3.
    readyBound = endOfMarkedRun(Mark::Ready, readyBound);
    // A ready file counts as downloaded too; the session relies on this when it subtracts
    // readyCount from downloadedCount.
    markDownloaded(index);
}

void MarkedFileList::markDownloaded(int index)
{
    Stored &entry = files[index];
    const unsigned int flags = entry.flags;
    entry.flags = (flags & ~(pending | downloaded)) | downloaded;
    if (!(flags & downloaded)) {
        ++downloadedCount;
        downloadedSize += entry.fileSize;
    }
    downloadedBound = endOfMarkedRun(Mark::Downloaded, downloadedBound);
}

void MarkedFileList::markNoFile(int index, bool update)
{
    files[index].flags &= ~(ready | pending);
    // The recount walks the whole list. The installation check passes false for each file and
    // recounts once at its end.
    if (update)
        updateCompletionInfo();
}

void MarkedFileList::resetPendingMark(int index)
{
    files[index].flags &= ~pending;
}

void MarkedFileList::resetMarks()
{
    resetFlags(ready | pending | downloaded);
}

int MarkedFileList::getNextFileMarkPending()
{
    const int size = getSize();
    // Entries up to readyBound are not looked at, so a bound that is too high would keep a file
    // from ever being handed out.
    for (int i = readyBound + 1; i < size; ++i) {
        Stored &entry = files[i];
        if (!(entry.flags & (ready | pending | downloaded))) {
            entry.flags |= pending;
            return i;
        }
    }
    return -1;
}

int MarkedFileList::endOfMarkedRun(Marks mask, int runEnd) const
{
    const int size = getSize();
    int j = runEnd;
    while (j + 1 < size && (files.at(j + 1).flags & bits(mask)))
        ++j;
    return j;
}

void MarkedFileList::getTaskAggregateInfo(Marks mask, int *bound, int *count,
                                          unsigned long long *size) const
{
    int runEnd = -1;
    int marked = 0;
    unsigned long long sum = 0;
    const int total = getSize();
    for (int i = 0; i < total; ++i) {
        const Stored &entry = files.at(i);
        if (!(entry.flags & bits(mask)))
            continue;
        ++marked;
        sum += entry.fileSize;
        // The run grows only while no entry was missed: with marks on 0, 1 and 3, runEnd stops at
        // 1 while the count reaches 3.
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
    getTaskAggregateInfo(Mark::Ready, &readyBound, &readyCount, &readySize);
    getTaskAggregateInfo(Mark::Downloaded, &downloadedBound, &downloadedCount, &downloadedSize);
}

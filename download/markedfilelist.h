#pragma once

#include "core/productfilelist.h"

// The file list with a download mark per file and summaries of the marks.
class MarkedFileList : public ProductFileList
{
public:
    static constexpr unsigned int F_READY = 1;
    static constexpr unsigned int F_PENDING = 2;
    static constexpr unsigned int F_DOWNLOADED = 4;

    MarkedFileList() = default;

    using ProductFileList::initializeByProductIni;
    bool initializeByProductIni(const QString &path);

    void markReady(int index);
    void markDownloaded(int index);
    void markNoFile(int index, bool update);
    void resetPendingMark(int index);
    void resetMarks();
    int getNextFileMarkPending();
    int getTaskListMinimumBound(unsigned int mask, int bound) const;
    void getTaskAggregateInfo(unsigned int mask, int *bound, int *count,
                              unsigned long long *size) const;
    void updateCompletionInfo();

    int readyCount = 0;
    int readyBound = -1;
    unsigned long long readySize = 0;
    int downloadedCount = 0;
    int downloadedBound = -1;
    unsigned long long downloadedSize = 0;
};

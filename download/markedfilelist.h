#pragma once

#include "core/productfilelist.h"

#include <QFlags>
#include <QObject>

// The file list with a download mark per file and summaries of the marks.
class MarkedFileList : public ProductFileList
{
    Q_GADGET

public:
    enum class Mark : unsigned int {
        Ready = 1,      // installed or downloaded and whole
        Pending = 2,    // handed to a stream
        Downloaded = 4, // in the download directory or installed
    };
    Q_ENUM(Mark)
    Q_DECLARE_FLAGS(Marks, Mark)

    MarkedFileList() = default;

    using ProductFileList::initializeByProductIni;
    bool initializeByProductIni(const QString &path);
    bool initializeByProductText(const QByteArray &text);

    Marks marks(int index) const { return Marks(QFlag(static_cast<int>(getFlags(index)))); }
    void markReady(int index);
    void markDownloaded(int index);
    void markNoFile(int index, bool update);
    void resetPendingMark(int index);
    void resetMarks();
    int getNextFileMarkPending();
    // The last index of the unbroken run from the first entry of entries
    // with one of the marks, looked for after runEnd, the end known so far.
    int endOfMarkedRun(Marks mask, int runEnd) const;
    void getTaskAggregateInfo(Marks mask, int *bound, int *count, unsigned long long *size) const;
    void updateCompletionInfo();

    int readyCount = 0;
    int readyBound = -1;
    unsigned long long readySize = 0;
    int downloadedCount = 0;
    int downloadedBound = -1;
    unsigned long long downloadedSize = 0;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(MarkedFileList::Marks)

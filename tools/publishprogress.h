#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// One self-overwriting progress line on standard error, shown only on a
// terminal and only once the work has taken long enough to be worth it.
class PublishProgress
{
public:
    PublishProgress(bool wanted, int totalFiles, qint64 totalBytes);
    ~PublishProgress();

    // The files finished and the bytes read so far, from the thread that
    // made it.
    void update(int files, qint64 bytes);
    void finish();

private:
    void maybeDraw();
    void draw();

    bool enabled;
    bool drawn = false;
    int totalFiles;
    qint64 totalBytes;
    int doneFiles = 0;
    qint64 doneBytes = 0;
    QElapsedTimer clock;
    qint64 lastDraw = 0;
};

#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// The longest wait between two ticks of a 10 ms timer: how long the event
// loop was kept from other work.
class GapMeter : public QObject
{
public:
    GapMeter()
    {
        connect(&ticker, &QTimer::timeout, this,
                [this] { longest = std::max(longest, sinceTick.restart()); });
        sinceTick.start();
        ticker.start(10);
    }
    qint64 longest = 0;

private:
    QTimer ticker;
    QElapsedTimer sinceTick;
};

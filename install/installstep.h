#pragma once

#include <QObject>

// Points at which an install can be cut off; tests stop the process there.
class InstallStep
{
    Q_GADGET

public:
    enum class Step {
        Staged,     // a new file lies complete under its staging name
        MovedAside, // a special file is also reachable under "_old_" + name
        Synced,     // the staged batch is durable, nothing renamed yet
        Renamed,    // one new file took its installed name
    };
    Q_ENUM(Step)
};

#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// What to update to, and whether a person is there to answer: chosen by the
// command line or, without one, by the version server.
struct UpdateRequest {
    Q_GADGET

public:
    enum class Mode {
        // Only while the command line is being read.
        Undecided,
        Interactive,
        // "--nouser": no click, no questions.
        Unattended,
    };
    Q_ENUM(Mode)

    Mode mode = Mode::Undecided;
    QString clientType;
    int version = 0;
    // Log lines on how the version was chosen, written when the run starts.
    QStringList notes;

    bool isUnattended() const { return mode == Mode::Unattended; }
};

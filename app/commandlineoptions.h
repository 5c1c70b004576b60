#pragma once

#include "run/updaterequest.h"

#include <QList>
#include <QString>
#include <QStringList>

// What a command line asks for, read without asking anybody: the version
// server is asked later, by the program entry, when versionLookups says so.
struct CommandLine {
    enum class Action {
        Update,
        Help,
        Version,
    };

    Action action = Action::Update;
    UpdateRequest request;
    // Not empty: the command line is refused with this translated text.
    QString refusal;
    // The version server is to be asked once per entry, in order, until a
    // query gives a version; the request then takes that entry's mode.
    // Empty: the request is complete.
    QList<UpdateRequest::Mode> versionLookups;

    // True when the run is meant to go without a person, as far as the
    // command line tells.
    bool asksUnattended() const;
};

// Reads the arguments (program path first).
CommandLine parseCommandLine(const QStringList &arguments);
// Takes type and version from arguments[index] and arguments[index + 1].
QString getClientTypeVersion(UpdateRequest *options, const QStringList &arguments, int index);
// Sets version and mode from a version text; false when it is no number.
bool takeVersionText(UpdateRequest *options, const QString &versionText, UpdateRequest::Mode mode);
// The text of "update --help".
QString usageText();

#pragma once

#include "session/updaterequest.h"

#include <QString>
#include <QStringList>

// Fills the options from QCoreApplication::arguments(). The fallback is the
// version text used when the version server gives no reply. Returns an empty
// text on success, else the translated reason for refusing the command line.
QString parseCommandLineOptions(UpdateRequest *options, QString fallback);
// The same over an explicit argument list (program path first).
QString parseCommandLineArguments(UpdateRequest *options, const QStringList &arguments,
                                  const QString &fallback);
// Takes type and version from arguments[index] and arguments[index + 1].
QString getClientTypeVersion(UpdateRequest *options, const QStringList &arguments, int index);
// True when the arguments (program path first) ask for the unattended mode.
bool isUnattendedCommandLine(const QStringList &arguments);
// Default type and the version server's version (else the fallback); sets
// the interactive mode on success.
bool getDefaultParameters(UpdateRequest *options, QString fallback);

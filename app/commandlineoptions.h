#pragma once

#include <QString>
#include <QStringList>

// What the command line (or, without one, the version server) chose.
struct CommandLineOptions {
    // 1: interactive; 2: unattended ("--nouser"); 0 only while parsing.
    int mode = 0;
    QString clientType;
    int version = 0;
};

// Fills the options from QCoreApplication::arguments(). The fallback is the
// version text used when the version server gives no reply. Returns an empty
// text on success, else the translated reason for refusing the command line.
QString parseCommandLineOptions(CommandLineOptions *options, QString fallback);
// The same over an explicit argument list (program path first).
QString parseCommandLineArguments(CommandLineOptions *options, const QStringList &arguments,
                                  const QString &fallback);
// Takes type and version from arguments[index] and arguments[index + 1].
QString getClientTypeVersion(CommandLineOptions *options, const QStringList &arguments, int index);
// True when the arguments (program path first) ask for the unattended mode.
bool isUnattendedCommandLine(const QStringList &arguments);
// Default type and the version server's version (else the fallback); sets
// mode 1 on success.
bool getDefaultParameters(CommandLineOptions *options, QString fallback);

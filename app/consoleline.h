#pragma once

#include <QString>

#include <cstdio>

// One line on a standard stream, passwords of URLs left out. Standard error
// is written at once: scripts see what stopped a run even when it ends right
// after. Standard output, where an unattended run logs a line per checked
// file, gathers its lines while an application object exists and writes them
// once per event-loop turn, at once when many have gathered, before any line
// on standard error, and when the program ends: scripts still read the log as
// it happens, and a killed program loses at most the lines of the turn under
// way. Called on the application's thread.
void printLine(std::FILE *stream, const QString &text);
// Writes the gathered lines of standard output.
void flushConsole();

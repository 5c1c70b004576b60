#pragma once

#include <QString>

#include <cstdio>

// One line on a standard stream, flushed at once: scripts read the log as it
// happens and see what stopped a run even when it ends right after. Passwords
// of URLs are left out.
void printLine(std::FILE *stream, const QString &text);

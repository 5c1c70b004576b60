#pragma once

#include <QString>

// Removes everything inside the directory (not following symbolic links);
// the directory itself stays.
void cleanupDirectory(QString path);

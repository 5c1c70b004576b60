#pragma once

#include <QString>

// Removes everything inside the directory (not following symbolic links);
// the directory itself stays.
void cleanupDirectory(QString path);
// Removes the files directly inside the directory; its subdirectories and
// symbolic links stay.
void removeFilesIn(const QString &path);

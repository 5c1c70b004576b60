#pragma once

#include <QFile>
#include <QString>

// "update.log" in the installation directory: every line a run logs, so that
// support can ask for it after the window has closed. The previous program
// run's log is kept as "update.log.1".
class RunLogFile
{
public:
    // Rotates and opens the log below rootPath, once per program run; false
    // when it cannot be written (the update goes on without it).
    bool open(const QString &rootPath);
    bool isOpen() const { return file.isOpen(); }
    // Appends the line at once, passwords of URLs left out.
    void write(const QString &line);

private:
    QFile file;
    bool tried = false;
};

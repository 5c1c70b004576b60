/*
 * Builds a throwaway installation below one temporary directory, publishes versions to its mirror
 * root and runs the updater in it as a separate process. A test publishes a tree, passes the
 * server's address to setMirrors, then calls run for a finished result or start for a process it
 * can watch and kill. Afterwards hasRecord, recorded and temporaryDirs read what the updater left
 * on disk. withDisplay and asNobody take effect at the next start, so they must be set before it.
 */
#pragma once

// The e2e tests' installation: the built updater copied in, run as a user would.
#include "tests/e2e/e2etestsupport.h"
#include "tests/fixtures/fixturesupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

// An installation with the built updater in it, a system temporary directory
// and a mirror root.
class Installation
{
public:
    Installation()
    {
        QDir().mkpath(install());
        QDir().mkpath(tmp());
        QDir().mkpath(mirror());
        QFile::copy(QStringLiteral(KVL_UPDATE), installFile("update"));
    }
    QString install() const { return work.filePath("install"); }
    QString tmp() const { return work.filePath("tmp"); }
    QString mirror() const { return work.filePath("mirror"); }
    QString installFile(const QString &name) const { return install() + "/" + name; }

    QString publish(const QString &tree, const QString &version,
                    const QStringList &extra = {}) const
    {
        return runTool(KVL_PUBLISH, QStringList{"--quiet", "--pack-suffix", ".dat"} + extra +
                                        QStringList{tree, mirror(), version, clientType});
    }
    void setMirrors(const QStringList &urls) const
    {
        // A QSettings array counts from 1 while the sections here count from 0: two addresses give
        // 1\mirror=m0 and 2\mirror=m1. The array must be complete before the first section begins,
        // hence two loops.
        QByteArray text = "[mirrors]\nsize=" + QByteArray::number(urls.size()) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += "[m" + QByteArray::number(i) + "]\nurl=" + urls[i].toUtf8() +
                    "\nretries=1\ntimeout=0\n";
        writeFile(installFile("mirrors.ini"), text);
    }
    bool hasRecord() const
    {
        // Opened anew on each call, since the updater changes the file from another process.
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .childGroups()
            .contains("current");
    }
    QString recorded(const QString &key) const
    {
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .value("current/" + key)
            .toString();
    }
    QStringList temporaryDirs() const
    {
        return QDir(tmp()).entryList({"korvalink_temp_*"}, QDir::AllEntries);
    }

    // The updater started as a user would, unattended.
    void start(QProcess &process, const QString &version) const
    {
        startWith(process, {"--nouser", clientType, version});
    }
    void startWith(QProcess &process, const QStringList &arguments) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (withDisplay) {
            env.insert("QT_QPA_PLATFORM", "offscreen");
        } else {
            // A machine without any display.
            for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                env.remove(name);
        }
        // Keeps the updater's temporary directories inside this installation, where temporaryDirs
        // looks for them.
        env.insert("TMPDIR", tmp());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(install());
        // Changing the ids needs root. The supplementary groups are cleared so that none of root's
        // groups still grants access.
        if (asNobody)
            process.start("setpriv", QStringList{"--reuid=" + QString::number(nobody),
                                                 "--regid=" + QString::number(nobody),
                                                 "--clear-groups", installFile("update")} +
                                         arguments);
        else
            process.start(installFile("update"), arguments);
    }
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    Run run(const QString &version, int timeoutMs = 120000) const
    {
        return runWith({"--nouser", clientType, version}, timeoutMs);
    }
    Run runWith(const QStringList &arguments, int timeoutMs) const
    {
        QProcess process;
        startWith(process, arguments);
        Run result;
        // After a time-out or a crash exitCode stays -1, which cannot be mistaken for an exit code
        // of the updater. The second wait lets the killed process end before its output is read.
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            result.exitCode = process.exitCode();
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Holds install, tmp and mirror, and removes them all when the object is destroyed.
    QTemporaryDir work;
    // False: started with neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM.
    bool withDisplay = true;
    // Started as the user nobody, whom permissions bind unlike the tests' root.
    static constexpr int nobody = 65534;
    bool asNobody = false;
};

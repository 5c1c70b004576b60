/*
 * Lays out install, tmp and mirror directories under one temporary directory and reads and writes
 * the ini files an update works from. A test writes the mirror list and perhaps a version record
 * into the install directory, publishes a product below the mirror root, runs the update, then
 * reads the record back and looks for leftovers in tmp. TMPDIR belongs to the whole process, so
 * fixtures that overlap must end in reverse order of creation.
 */
#pragma once

// An installation for update runs: its directory, a system temporary
// directory (TMPDIR points at it while the fixture lives) and a mirror root.
#include "tests/support/sessiontestsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

class TestInstallation
{
public:
    static QString clientType() { return QStringLiteral("client_linux_amd64"); }

    TestInstallation()
    {
        QDir().mkpath(install());
        QDir().mkpath(tmp());
        QDir().mkpath(mirror());
        // The old value must be read before the next line replaces it; the destructor puts it back
        // while the directories of work still exist.
        oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp()));
    }
    ~TestInstallation() { qputenv("TMPDIR", oldTmp); }
    TestInstallation(const TestInstallation &) = delete;
    TestInstallation &operator=(const TestInstallation &) = delete;

    QString install() const { return work.filePath("install"); }
    QString tmp() const { return work.filePath("tmp"); }
    QString mirror() const { return work.filePath("mirror"); }
    QString installFile(const QString &name) const { return install() + "/" + name; }

    void setMirrors(const QStringList &urls) const
    {
        // QSettings array layout, counted from 1 while the section names count from 0: two
        // addresses give size=2, 1\mirror=m0 and 2\mirror=m1.
        QByteArray text = "[mirrors]\nsize=" + QByteArray::number(urls.size()) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += QByteArray::number(i + 1) + "\\mirror=m" + QByteArray::number(i) + "\n";
        for (int i = 0; i < urls.size(); ++i)
            text += "[m" + QByteArray::number(i) + "]\nurl=" + urls[i].toUtf8() +
                    "\nretries=1\ntimeout=0\n";
        writeBytes(installFile("mirrors.ini"), text);
    }
    void setRecord(const QString &version, const QString &dir) const
    {
        // The values reach the disk when ini is destroyed at the end of this method, so a reader
        // that follows sees all three.
        QSettings ini(installFile("update.ini"), QSettings::IniFormat);
        ini.setValue("current/version", version);
        ini.setValue("current/dir", dir);
        ini.setValue("current/type", clientType());
    }
    QString recorded(const QString &key) const
    {
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .value("current/" + key)
            .toString();
    }
    bool hasRecord() const
    {
        return QSettings(installFile("update.ini"), QSettings::IniFormat)
            .childGroups()
            .contains("current");
    }
    QStringList temporaryDirs() const
    {
        return QDir(tmp()).entryList({"korvalink_temp_*"}, QDir::AllEntries | QDir::System);
    }

    // A stand-in for the client: records that it was started.
    static QByteArray clientScript()
    {
        // $0 is the path the script was started by, so the marker lands beside the installed copy,
        // wherever that is.
        return "#!/bin/sh\necho ran > \"$(dirname \"$0\")/client_ran\"\n";
    }

    // The client, six plain files and a packed one.
    static TestProduct smallProduct()
    {
        TestProduct product;
        product.addPlain("bin", "kvlclient_linux_amd64", clientScript());
        // Sizes run from 5000 to 40005 bytes, and i is also the seed of the content.
        for (int i = 0; i < 6; ++i)
            product.addPlain("bin", QString("plain%1.bin").arg(i),
                             patternBytes(5000 + i * 7001, i));
        product.addPacked("data", "packed.gz", patternBytes(30000, 99) + QByteArray(40000, 'z'),
                          "share/packed.dat");
        return product;
    }

    // The requests for product files, without the file list.
    static QStringList fileRequests(const QStringList &paths)
    {
        QStringList files;
        for (const QString &path : paths) {
            if (!path.endsWith(clientType() + ".ini"))
                files << path;
        }
        return files;
    }

    QTemporaryDir work;

private:
    QByteArray oldTmp;
};

#pragma once

#include <QBitArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class ProductFileList;
class QDir;

// The first pass over the list, before anything changes: which downloaded
// entries the list may write, the installed directories they go to, and the
// room the install needs on the installation's file system.
class InstallSurvey
{
public:
    // firstToInstall is called once, when the first entry to install is
    // seen. Entries set in upToDate are installed already and stay as they are.
    void run(const ProductFileList &files, const QDir &sourceDir, const QDir &targetDir,
             bool listVerified, const QBitArray &upToDate,
             const std::function<void()> &firstToInstall);

    // The installed directories of the entries, each once, in list order.
    const QStringList &directories() const { return directoryList; }
    // Downloaded entries that the list may write; the others are up to date
    // or the updater's own.
    bool toInstall(int index) const { return install.at(index); }
    int filesTotal() const { return files; }
    quint64 bytesNeeded() const { return bytes; }

private:
    QStringList directoryList;
    QVector<bool> install;
    int files = 0;
    quint64 bytes = 0;
};

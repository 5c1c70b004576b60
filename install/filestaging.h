#pragma once

#include "install/openeddirectory.h"
#include "install/stagedfile.h"

#include <QString>
#include <QtGlobal>

#include <functional>

#include <vector>

struct ProductFileEntry;

// Writes one new file beside its installed counterpart under its staging
// name and checks it (length, unpacked checksum, that it is the file that
// was downloaded); which way it will take its installed name is decided
// here. Nothing installed changes.
class FileStaging
{
public:
    // Forgets the directories held and whether linking works: the trees may
    // have changed since an earlier install.
    void reset();
    // Hears the bytes of a packed file unpacked so far while it is staged,
    // so that a large one moves a bar.
    void setProgress(std::function<void(quint64 written)> report) { progress = std::move(report); }

    // An empty text, with staged->placement (and for LinkDownload the
    // download's identity) filled in; or the failure's text, with the
    // system's reason in *reason where there is one.
    QString stage(const ProductFileEntry &entry, const QString &sourcePath,
                  const QString &sourceRelative, const QString &staging,
                  const QString &installedPath, QString *reason, StagedFile *staged);

private:
    // The MD5 text of an open file from its start; empty when it cannot be read.
    QString plainChecksum(int descriptor);

    OpenedDirectory sourceDirectory;
    OpenedDirectory targetDirectory;
    // A download was linked into the installation in this install: later
    // new files may be linked at commit time.
    bool linksWork = false;
    std::vector<char> buffer;
    std::function<void(quint64)> progress;
};

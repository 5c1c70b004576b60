/*
 * Walks the file list once and changes nothing on disk, working out which entries have a download
 * to install, which directories are involved and how much space is needed. Each entry passes from
 * its directory, through the up-to-date and download checks, to the space count. The results stay
 * in the object until the next run replaces them.
 */
#include "install/installsurvey.h"

#include "core/applicationfiles.h"
#include "core/productfilelist.h"
#include "install/batchcommit.h"
#include "install/installpaths.h"
#include "install/openeddirectory.h"
#include "install/spacecount.h"

#include <QDir>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>

using InstallPaths::nameOf;
using InstallPaths::parentOf;

void InstallSurvey::run(const ProductFileList &list, const QDir &sourceDir, const QDir &targetDir,
                        bool listVerified, const QBitArray &upToDate,
                        const std::function<void()> &firstToInstall)
{
    directoryList.clear();
    files = 0;
    const int count = list.getSize();
    install.fill(false, count);
    SpaceCount space(sourceDir.absolutePath(), targetDir.absolutePath(), BatchCommit::batchFiles,
                     BatchCommit::batchBytes);
    QSet<QString> seen;
    OpenedDirectory sourceDirectory;
    OpenedDirectory installedDirectory;
    // The directory of a name that begins as the one before it (up to its
    // last "/") is the one before it: most entries of a long list.
    QStringView previousStart;
    QString directory;
    for (int i = 0; i < count; ++i) {
        const QString &installedName = list.installedName(i);
        const QStringView start =
            QStringView(installedName).first(installedName.lastIndexOf(QLatin1Char('/')) + 1);
        // The first entry needs its own test: a name without "/" has an empty start, equal to the
        // still unset previousStart.
        if (i == 0 || start != previousStart) {
            previousStart = start;
            directory = parentOf(targetDir.absoluteFilePath(installedName));
            // A directory can come back after another one: "a/x", "b/y", "a/z" computes "a" twice
            // but lists it once.
            if (!seen.contains(directory)) {
                seen.insert(directory);
                directoryList.append(directory);
            }
        }
        // Skipped only after its directory was listed, so directories() covers up-to-date entries
        // too. upToDate needs a bit for every entry of the list.
        if (upToDate.testBit(i))
            continue;
        ProductFileEntry entry;
        list.get(i, &entry);
        const QString installedPath = targetDir.absoluteFilePath(installedName);
        const QString sourcePath =
            sourceDir.absoluteFilePath(entry.directory + QLatin1Char('/') + entry.fileName);
        sourceDirectory.hold(parentOf(sourcePath));
        // A symbolic link counts as present here, since the lookup does not follow it;
        // FileStaging::stage later refuses to open it.
        struct stat info;
        // Up to date where it is installed, nothing was fetched: for most
        // entries of a long list the whole directory is not there.
        install[i] =
            !sourceDirectory.isMissing() &&
            ::fstatat(sourceDirectory.at(), sourceDirectory.name(nameOf(sourcePath)).constData(),
                      &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            mayListWrite(entry.isPacked() ? entry.unpackedFileName : entry.fileName, listVerified);
        if (!install[i])
            continue;
        // Called before this entry's installed file is looked at or its space counted.
        if (++files == 1 && firstToInstall)
            firstToInstall();
        installedDirectory.hold(directory);
        struct stat old;
        // Only a regular file has a size to pass on; a missing entry, a link or a directory counts
        // as 0.
        const bool hasOld = ::fstatat(installedDirectory.at(),
                                      installedDirectory.name(nameOf(installedPath)).constData(),
                                      &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(old.st_mode);
        space.add(entry, hasOld ? quint64(old.st_size) : 0);
    }
    bytes = space.needed();
}

#pragma once

#include <QString>
#include <QtGlobal>

#include <ctime>
#include <sys/types.h>

// A new file of the batch under way: checked, waiting for the batch's sync to
// take its installed name.
struct StagedFile {
    enum class Placement {
        // The staging name is renamed over the installed one.
        Rename,
        // The staging name is a second link to the installed file (an
        // install cut off after its rename, run again): a rename leaves both
        // names in place, so the staging name is removed after it.
        RenameSecondLink,
        // No staging name: the installed name is linked to the download, if
        // that is still the file (device, inode and, as the inode may be
        // reused, modification time) that was checked.
        LinkDownload,
        // The running updater's file on a file system without hard links:
        // it cannot have its moved-aside name before the new one takes its
        // name, so the two swap names in one step and the old one is then
        // given the moved-aside name.
        SwapAside,
    };

    QString staging;
    QString installed;
    QString sourceRelative;
    quint64 bytes = 0;
    Placement placement = Placement::Rename;
    // SwapAside: the moved-aside name.
    QString aside;
    // LinkDownload: the download and its identity when it was checked.
    QString linkFrom;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
};

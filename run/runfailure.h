#pragma once

#include <QString>

// Why a run stopped, with what a sentence for people needs; the technical
// detail (libcurl's text, the system's reason) goes to the log as well.
struct RunFailure {
    enum class Kind {
        None,
        // The installation has no mirrors.ini: nothing began.
        MirrorsMissing,
        // No temporary download directory could be made: nothing began.
        NoTemporaryDirectory,
        // A trusted key (update.ini's publickey, or one built in) is no
        // minisign public key: nothing is fetched.
        UnusableKey,
        // mirrors.ini lists no mirror.
        NoMirrorListed,
        // Every mirror failed a connection or a request.
        NoMirrorReachable,
        // A mirror served a list the trusted keys refuse, or a file that
        // failed its check, and none was left that served a good one.
        RefusedForSafety,
        // The same for a file that failed its check (length or checksum)
        // on every mirror that served it.
        FileRefusedForSafety,
        // The temporary download directory takes no files.
        DownloadDirectory,
        // The download does not fit in the temporary directory.
        NotEnoughSpace,
        // The installation has no room for the install; nothing changed.
        InstallNoSpace,
        // The downloaded list could not be read for the install.
        InstallListUnreadable,
        // Files were not installed; the download stays for the next run.
        InstallFailed,
        // The install was stopped on request after the file under way.
        InstallStopped,
        // What was written for the install did not reach the disk; nothing
        // of that batch took its name. detail is the sentence.
        InstallNotDurable,
    };

    Kind kind = Kind::None;
    // The technical reason, as the log has it.
    QString detail;
    // The key, directory or list concerned.
    QString path;
    quint64 needed = 0;
    quint64 available = 0;
    // Files not installed.
    int count = 0;
    // The first file not installed, relative to the installation, and the
    // system's reason; empty when the failure was no single file's.
    QString file;
    QString fileReason;
    // The built-in key, not update.ini's, is the unusable one.
    bool builtIn = false;
};

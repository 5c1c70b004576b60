#pragma once

#include <QMetaType>

// States of one download stream; travel through queued connections.
enum DownloadStream_State {
    DS_UNCONNECTED = 0,
    DS_LOGGING_IN = 1,
    DS_CONNECTED = 2,
    DS_DOWNLOADING = 3,
};

// Kinds of failure reported for the current file.
enum DownloadStream_Error {
    DE_WRONG_CHECKSUM = 1,
    DE_WRONG_LENGTH = 2,
    DE_LOCAL_FILE = 3,
    DE_REQUEST_FAILED = 4,
};

Q_DECLARE_METATYPE(DownloadStream_State)
Q_DECLARE_METATYPE(DownloadStream_Error)

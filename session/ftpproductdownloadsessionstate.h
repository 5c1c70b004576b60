#pragma once

#include <QMetaType>

// Phases of a download session.
enum FTPProductDownloadSession_State {
    S_CONNECTING = 0,
    S_RETRIEVING_LIST = 1,
    S_DOWNLOADING = 2,
};

Q_DECLARE_METATYPE(FTPProductDownloadSession_State)

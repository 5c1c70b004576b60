#pragma once

#include <QMetaType>
#include <QObject>

namespace DownloadStreamTypes
{
Q_NAMESPACE

// States of one download stream; travel through queued connections.
enum class StreamState {
    Unconnected = 0,
    LoggingIn = 1,
    Connected = 2,
    Downloading = 3,
};
Q_ENUM_NS(StreamState)

// Kinds of failure reported for the current file.
enum class StreamError {
    WrongChecksum = 1,
    WrongLength = 2,
    LocalFile = 3,
    RequestFailed = 4,
};
Q_ENUM_NS(StreamError)
} // namespace DownloadStreamTypes

using DownloadStreamTypes::StreamError;
using DownloadStreamTypes::StreamState;

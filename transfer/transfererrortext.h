#pragma once

#include <QString>

// The texts of transport failures, in one place: what reaches the log after
// "ERROR: " and the session's connection failure lines.

// libcurl's detailed message when it wrote one, else its text for the code.
QString curlErrorText(int curlCode, const char *errorBuffer);
// A final HTTP status outside 2xx.
QString httpStatusErrorText(long status);
// A redirect from an encrypted to a plain URL, which is never followed.
QString redirectDowngradeErrorText(const QString &target);
// The body could not be written to the local file.
QString localWriteErrorText(const QString &path, const QString &reason);
// A proxy setting that names no proxy that could be used.
QString unusableProxyErrorText(const QString &proxy);

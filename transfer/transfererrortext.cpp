/*
 * Turns transfer failures into one-line texts without shared state; the "ERROR: " prefix is left
 * to the caller.
 */
#include "transfer/transfererrortext.h"

#include "core/passwordredaction.h"

#include <curl/curl.h>

QString curlErrorText(int curlCode, const char *errorBuffer)
{
    if (errorBuffer && *errorBuffer) {
        QString text = QString::fromUtf8(errorBuffer).trimmed();
        // A buffer of only whitespace, such as "\n", trims to nothing and falls through to the
        // text for the code.
        if (!text.isEmpty())
            return text;
    }
    return QString::fromUtf8(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
}

QString httpStatusErrorText(long status)
{
    return QStringLiteral("The server replied with HTTP status %1").arg(status);
}

QString redirectDowngradeErrorText(const QString &target)
{
    return QStringLiteral("Refused to follow a redirect from https to %1").arg(target);
}

QString localWriteErrorText(const QString &path, const QString &reason)
{
    // Both values go in with one call, so a "%2" inside the path stays as it is; chained calls
    // would put the reason there.
    return QStringLiteral("Failed writing %1: %2").arg(path, reason);
}

QString unusableProxyErrorText(const QString &proxy)
{
    // The setting is quoted so that it can be found, its password left out.
    const QString shown = withoutSettingPassword(proxy);
    return QStringLiteral("Unusable proxy setting \"%1\" (a URL like http://host:port expected); "
                          "not connecting without it")
        .arg(shown);
}

/*
 * Picks the stream class from the URL's scheme alone, in any letter case, so one caller-held
 * pointer can serve successive downloads over different protocols.
 */
#include "transfer/downloadstreamfactory.h"

#include "transfer/ftpdownloadstream.h"
#include "transfer/httpdownloadstream.h"

bool adjustDownloadStream(SingleFileDownloadStream **stream, const QUrl &url,
                          const QString &localRoot)
{
    const QString scheme = url.scheme().toLower();
    using Protocol = SingleFileDownloadStream::Protocol;
    Protocol wanted;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        wanted = Protocol::Http;
    else if (scheme == QLatin1String("ftp"))
        wanted = Protocol::Ftp;
    else
        return false;
    // http and https map to the same protocol, so moving between them keeps the object; the
    // localRoot passed in is then unused.
    if (*stream && (*stream)->protocol() == wanted)
        return true;
    if (*stream) {
        (*stream)->cancel();
        delete *stream;
        *stream = nullptr;
    }
    if (wanted == Protocol::Http)
        *stream = new HTTPDownloadStream(localRoot);
    else
        *stream = new FTPDownloadStream(localRoot);
    return true;
}

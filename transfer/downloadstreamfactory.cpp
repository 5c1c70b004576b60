#include "transfer/downloadstreamfactory.h"

#include "transfer/ftpdownloadstream.h"
#include "transfer/httpdownloadstream.h"

bool adjustDownloadStream(SingleFileDownloadStream **stream, const QUrl &url,
                          const QString &localRoot)
{
    const QString scheme = url.scheme().toLower();
    int wanted;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        wanted = 1;
    else if (scheme == QLatin1String("ftp"))
        wanted = 0;
    else
        return false;
    if (*stream && (*stream)->kind() == wanted)
        return true;
    if (*stream) {
        (*stream)->cancel();
        delete *stream;
        *stream = nullptr;
    }
    if (wanted == 1)
        *stream = new HTTPDownloadStream(localRoot);
    else
        *stream = new FTPDownloadStream(localRoot);
    return true;
}

#pragma once

#include <QString>
#include <QUrl>

class SingleFileDownloadStream;

// Makes *stream fit the scheme of url: keeps an object of the right kind,
// replaces one of the other kind (cancelling it first) or creates the first.
// False, with the pointer untouched, for a scheme other than http, https, ftp.
bool adjustDownloadStream(SingleFileDownloadStream **stream, const QUrl &url,
                          const QString &localRoot);

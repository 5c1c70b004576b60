#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

class ProductDownloadSession;

// The parts of files that an earlier run left in the download directory and
// a resumed download continues (for a copy fetched in Range parts, the bytes
// its record notes). A part joins the amount done at once, when a
// stream takes its file up, without a byte transferred: a speed measured
// from the amount leaves these bytes out.
class ResumedParts
{
public:
    // At the start of the download, before any stream has a file: the files
    // not yet downloaded whose part is long enough to be continued.
    void survey(const ProductDownloadSession &session);
    // The bytes of the parts that streams have taken up since the last call.
    quint64 takenUp(const ProductDownloadSession &session);
    void clear() { parts.clear(); }

private:
    // Absolute path in the download directory, bytes on disk.
    QHash<QString, quint64> parts;
};

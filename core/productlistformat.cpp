#include "core/productlistformat.h"

#include <QDir>

namespace ProductListFormat
{

bool isConfinedPath(const QString &path)
{
    // A leading ":" is a resource path, which QDir::absoluteFilePath returns
    // as it stands instead of joining it.
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char(':')))
        return false;
    // Resolving never makes up a "..": without one the path stays inside.
    if (!path.contains(QLatin1String("..")))
        return true;
    const QString clean = QDir::cleanPath(path);
    return clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../"));
}

} // namespace ProductListFormat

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
    if (!containsDotDot(path))
        return true;
    const QString clean = QDir::cleanPath(path);
    return clean != QLatin1String("..") && !clean.startsWith(QLatin1String("../"));
}

bool containsDotDot(QStringView text)
{
    for (qsizetype at = text.indexOf(QLatin1Char('.')); at >= 0 && at + 1 < text.size();
         at = text.indexOf(QLatin1Char('.'), at + 1)) {
        if (text.at(at + 1) == QLatin1Char('.'))
            return true;
    }
    return false;
}

} // namespace ProductListFormat

#pragma once

#include <QString>
#include <QStringView>

// The product list's ini format, shared by the reader, the installer and the
// publisher.
namespace ProductListFormat
{
// Separates the fields of one entry's value.
inline const QString fieldSeparator = QStringLiteral("::");
// The group whose keys name installed paths to remove.
inline const QString deleteGroup = QStringLiteral("delete");

// Paths of a list are joined to a base directory by every consumer: true when
// the path cannot leave it (not absolute, not a resource path, no way up).
bool isConfinedPath(const QString &path);
// True when the text holds "..": found by its first dot, which is quicker
// than a search for the pair in the names of a long list.
bool containsDotDot(QStringView text);
} // namespace ProductListFormat

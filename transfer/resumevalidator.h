#pragma once

#include <QByteArray>
#include <QString>

// The server's name for the version of a file (its ETag, or else its
// Last-Modified date), kept on a partial download as the extended attribute
// user.kvl.etag. A later run resumes the file with If-Range on it, so that a
// mirror that has since republished the file sends it whole instead of a
// rest that does not fit. On a file system without user attributes nothing
// is kept, and such a file is resumed without that proof.
namespace ResumeValidator
{
// The validator kept on the file at path; empty when there is none usable.
QByteArray read(const QString &path);
// Keeps validator on the open file (empty: none); false when the file system
// refuses.
bool store(int fd, const QByteArray &validator);
// Forgets the validator of a file that is now complete.
void remove(const QString &path);
} // namespace ResumeValidator

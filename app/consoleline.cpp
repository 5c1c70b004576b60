#include "app/consoleline.h"

#include "core/passwordredaction.h"

#include <QByteArray>

void printLine(std::FILE *stream, const QString &text)
{
    // Scripts keep what they read: passwords of URLs stay out of it.
    const QByteArray line = withoutUrlPasswords(text).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

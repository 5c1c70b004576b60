#include "core/passwordredaction.h"

#include <QRegularExpression>

QString withoutUrlPasswords(const QString &text)
{
    // In a URL's user part "/", "@" and blanks are always percent-encoded, so
    // the password runs from the first ":" after "//" to the "@".
    static const QRegularExpression userPassword(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^\\s/@:]*):[^\\s/@]*@"));
    if (!text.contains(QLatin1String("://")))
        return text;
    QString result = text;
    return result.replace(userPassword, QStringLiteral("\\1@"));
}

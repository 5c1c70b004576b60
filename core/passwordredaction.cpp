#include "core/passwordredaction.h"

#include <QRegularExpression>

QString withoutUrlPasswords(const QString &text)
{
    // A user part begins a word (after a blank, a quote, "=", ":" or an
    // opening bracket), after an optional scheme and "//"; the password runs
    // from its first ":" to the last "@" before a blank or "/", so that an
    // "@" typed unencoded into it is left out too. A name inside a path
    // ("data/a:b@c") begins no word and stays.
    static const QRegularExpression userPassword(QStringLiteral(
        "(?<![^\\s\"'=:(<\\[{,;])((?:[A-Za-z][A-Za-z0-9+.-]*:)?(?://)?[^\\s/@:\"'<>]*)"
        ":[^\\s/\"'<>]+@"));
    if (!text.contains(QLatin1Char('@')))
        return text;
    QString result = text;
    return result.replace(userPassword, QStringLiteral("\\1@"));
}

QString withoutSettingPassword(const QString &value)
{
    const QString shown = withoutUrlPasswords(value);
    if (shown.contains(QLatin1Char('@')))
        return shown;
    // No "@": "host:port" or a user and password that lack their host.
    static const QRegularExpression hostless(
        QStringLiteral("^((?:[A-Za-z][A-Za-z0-9+.-]*://)?(?:\\[[^\\]/]*\\]|[^\\s/:\\[]+))"
                       ":(?![0-9]*(?:/|$))[^/]*"));
    QString result = shown;
    return result.replace(hostless, QStringLiteral("\\1:***"));
}

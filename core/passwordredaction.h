#pragma once

#include <QString>

// The text with the password of every URL in it left out, for lines that are
// shown or stored: "scheme://user:secret@host" becomes "scheme://user@host",
// and so does the same without a scheme ("user:secret@host:3128", as people
// write a proxy or mirror by hand).
QString withoutUrlPasswords(const QString &text);
// One setting's value that should name a URL (a proxy, a mirror), for a line
// that quotes it: as withoutUrlPasswords, and also without what follows the
// first ":" when no host follows it ("user:secret"), unless that is a port.
QString withoutSettingPassword(const QString &value);

#pragma once

#include <QString>

// The text with the password of every URL in it ("scheme://user:secret@host")
// left out ("scheme://user@host"), for lines that are shown or stored.
QString withoutUrlPasswords(const QString &text);

#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The password of a signing key: from KVL_SIGN_PASSWORD, or asked on the
// terminal without echo; none when neither is available.
namespace PasswordPrompt
{
std::optional<QByteArray> signingPassword(const QString &keyPath);
} // namespace PasswordPrompt

/*
 * Takes the password from the environment or else from the controlling terminal, whose settings
 * are saved, changed for the input and then restored.
 */
#include "tools/passwordprompt.h"

#include "core/filedescriptor.h"

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace PasswordPrompt
{

std::optional<QByteArray> signingPassword(const QString &keyPath)
{
    // A variable that is set but empty counts as an empty password, without a prompt.
    if (qEnvironmentVariableIsSet("KVL_SIGN_PASSWORD"))
        return qgetenv("KVL_SIGN_PASSWORD");

    // Opened directly, so the prompt works even when standard input is redirected.
    const FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios saved{};
    if (!tty.isValid() || ::tcgetattr(tty.get(), &saved) != 0)
        return std::nullopt;
    const QByteArray prompt = "Password for " + QFile::encodeName(keyPath) + ": ";
    if (::write(tty.get(), prompt.constData(), static_cast<size_t>(prompt.size())) < 0)
        return std::nullopt;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    QByteArray password;
    char c = 0;
    // End of input or a read error also ends the password.
    while (::read(tty.get(), &c, 1) == 1 && c != '\n')
        password.append(c);
    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    // The newline the user typed was not echoed; a failed write changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(tty.get(), "\n", 1);
    return password;
}

} // namespace PasswordPrompt

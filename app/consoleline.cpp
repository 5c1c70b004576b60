#include "app/consoleline.h"

#include "core/passwordredaction.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdlib>

namespace
{
// Written at once beyond this, not only at the end of the turn.
constexpr qsizetype flushAbove = 64 * 1024;

struct Gathered {
    QByteArray bytes;
    bool flushPosted = false;
};

Gathered &gathered()
{
    static Gathered lines;
    // Registered after the lines exist, so that it runs before they go.
    static const bool atExit = std::atexit(flushConsole) == 0;
    (void)atExit;
    return lines;
}

void writeOut(std::FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}
} // namespace

void printLine(std::FILE *stream, const QString &text)
{
    // Scripts keep what they read: passwords of URLs stay out of it.
    const QByteArray line = withoutUrlPasswords(text).toLocal8Bit() + '\n';
    QCoreApplication *const application = QCoreApplication::instance();
    if (stream != stdout || !application) {
        // What came before on standard output stays before it, also where
        // both streams go to one file.
        flushConsole();
        writeOut(stream, line);
        return;
    }
    Gathered &lines = gathered();
    lines.bytes += line;
    if (lines.bytes.size() >= flushAbove) {
        flushConsole();
    } else if (!lines.flushPosted) {
        // Behind whatever the turn has queued already: one write per turn.
        lines.flushPosted = true;
        QMetaObject::invokeMethod(
            application, [] { flushConsole(); }, Qt::QueuedConnection);
    }
}

void flushConsole()
{
    Gathered &lines = gathered();
    // Also when the application went before its turn ended: the next one
    // posts its own.
    lines.flushPosted = false;
    if (lines.bytes.isEmpty())
        return;
    writeOut(stdout, lines.bytes);
    // Keeps its capacity for the next turn's lines.
    lines.bytes.resize(0);
}

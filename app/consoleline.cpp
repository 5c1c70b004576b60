#include "app/consoleline.h"

#include "core/passwordredaction.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringEncoder>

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
    const QString shown = withoutUrlPasswords(text);
    QCoreApplication *const application = QCoreApplication::instance();
    if (stream != stdout || !application) {
        // What came before on standard output stays before it, also where
        // both streams go to one file.
        flushConsole();
        writeOut(stream, shown.toLocal8Bit() + '\n');
        return;
    }
    Gathered &lines = gathered();
    // Encoded straight into the gathered bytes: a check of 100,000 files
    // prints a line for each.
    QStringEncoder encoder(QStringEncoder::System, QStringEncoder::Flag::Stateless);
    const qsizetype start = lines.bytes.size();
    lines.bytes.resize(start + encoder.requiredSpace(shown.size()) + 1);
    char *const end = encoder.appendToBuffer(lines.bytes.data() + start, shown);
    *end = '\n';
    lines.bytes.truncate(end + 1 - lines.bytes.constData());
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

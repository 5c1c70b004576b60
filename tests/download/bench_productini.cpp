// Reading a product ini of many entries and marking all of them.
// Usage: bench_productini [entries, default 100000]
#include "download/markedfilelist.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace
{

// Every fourth entry gets the longer packed form, whose last fields describe the unpacked file.
// Entry 4 is sub/file4.gz with size 4, then unpacked size 44 (the digits written twice) and the
// name sub/file4; entry 5 has just a hash and a size.
bool writeProductIni(const QString &path, int entries)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    constexpr int perGroup = 1000;
    QByteArray text;
    for (int i = 0; i < entries; ++i) {
        if (i % perGroup == 0)
            text += "[dir" + QByteArray::number(i / perGroup) + "]\n";
        const QByteArray n = QByteArray::number(i);
        const QByteArray md5 = n.rightJustified(32, '0');
        if (i % 4 == 0)
            text += "sub/file" + n + ".gz=" + md5 + "::" + n + "::" + md5 + "::" + n + n +
                    "::sub/file" + n + "\n";
        else
            text += "sub/file" + n + "=" + md5 + "::" + n + "\n";
    }
    // main() expects exactly as many ready files as entries, so this line must not count as a file
    // to fetch.
    text += "[delete]\nold/file=1\n";
    // QFile buffers the text; its destructor closes the file on return, before main() copies and
    // parses it.
    return file.write(text) == text.size();
}

double msSince(QElapsedTimer &timer)
{
    const double ms = timer.nsecsElapsed() / 1e6;
    timer.restart();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("client_linux_amd64.ini"));
    if (entries <= 0 || !tmp.isValid() || !writeProductIni(path, entries)) {
        std::fprintf(stderr, "cannot write the product ini\n");
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    {
        // The INI reader alone, on another name so its cache is not shared.
        const QString copy = tmp.filePath(QStringLiteral("copy.ini"));
        QFile::copy(path, copy);
        // The result is dropped on purpose: the call restarts the timer so that copying the file
        // is not counted.
        msSince(timer);
        QSettings settings(copy, QSettings::IniFormat);
        settings.childGroups();
    }
    // Taken after the block, so destroying the QSettings object is included.
    const double parseOnly = msSince(timer);

    MarkedFileList state;
    const bool ok = state.initializeByProductIni(path);
    const double read = msSince(timer);

    state.resetMarks();
    for (int i = 0; i < state.getSize(); ++i)
        state.markNoFile(i, false);
    // Called once after the loop, so its cost enters the figure once and not per entry.
    state.updateCompletionInfo();
    const double verify = msSince(timer);

    int handedOut = 0;
    // A negative index ends the loop, so it relies on files marked ready not being handed out
    // again.
    for (int i; (i = state.getNextFileMarkPending()) >= 0; ++handedOut)
        state.markReady(i);
    const double download = msSince(timer);

    std::printf("entries read:            %d (%s), total %llu bytes\n", state.getSize(),
                ok ? "ok" : "FAILED", state.totalSize);
    std::printf("INI reader alone:        %8.1f ms\n", parseOnly);
    std::printf("initializeByProductIni:  %8.1f ms (INI reader included)\n", read);
    std::printf("reset, mark, recompute:  %8.1f ms\n", verify);
    std::printf("hand out and mark ready: %8.1f ms (%d files, ready %d)\n", download, handedOut,
                state.readyCount);
    // The reader's own figure is left out of the sum because the second one already includes that
    // work.
    std::printf("read and mark, total:    %8.1f ms\n", read + verify + download);
    return ok && state.readyCount == entries ? 0 : 1;
}

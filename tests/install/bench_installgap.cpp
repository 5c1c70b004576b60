// How long the thread that drives an install goes without running its event
// loop: the longest gap between ticks of a 10 ms timer while a downloaded tree
// is applied, once by DirectoryUpdate called on that thread, once through
// InstallWorker, which installs on a thread of its own. Fresh trees each time.
//
//     bench_installgap [files] [file size in bytes]
//
// Without arguments: 200 files of 1 MiB, then 10,000 files of 8 KiB; half of
// the files gzip-packed.

#include "install/directoryupdate.h"
#include "install/installworker.h"
#include "tests/support/gapmeter.h"

#include "tests/support/dirupdatetree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace
{

std::unique_ptr<DirUpdateTree> makeTree(int files, int size)
{
    auto tree = std::make_unique<DirUpdateTree>();
    for (int i = 0; i < files; ++i) {
        const QByteArray content = sampleContent(size, quint32(i % 8));
        const QString name = QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0'));
        if (i % 2)
            tree->packed(QStringLiteral("data"), name + QStringLiteral(".gz"),
                         QStringLiteral("share/") + name, content);
        else
            tree->plain(QStringLiteral("data"), name, content);
    }
    tree->writeIni();
    return tree;
}

struct Measure {
    double seconds = 0;
    qint64 gapMs = 0;
};

Measure onTheThread(int files, int size)
{
    const std::unique_ptr<DirUpdateTree> tree = makeTree(files, size);
    DirectoryUpdate update;
    QEventLoop loop;
    GapMeter gaps;
    QElapsedTimer timer;
    // Started from the event loop, as the run's slot would be.
    QTimer::singleShot(20, &loop, [&] {
        timer.start();
        update.updateContent(nullptr, tree->source(), tree->productIni(), tree->target());
        const qint64 ms = timer.elapsed();
        QTimer::singleShot(30, &loop, [&loop, ms] { loop.exit(int(ms)); });
    });
    const int ms = loop.exec();
    return {ms / 1000.0, gaps.longest};
}

Measure onAWorker(int files, int size)
{
    const std::unique_ptr<DirUpdateTree> tree = makeTree(files, size);
    InstallWorker worker;
    QEventLoop loop;
    QElapsedTimer timer;
    QObject::connect(&worker, &InstallWorker::done, &loop, [&] {
        const qint64 ms = timer.elapsed();
        QTimer::singleShot(30, &loop, [&loop, ms] { loop.exit(int(ms)); });
    });
    GapMeter gaps;
    QTimer::singleShot(20, &loop, [&] {
        timer.start();
        worker.start(nullptr, tree->source(), tree->productIni(), tree->target(), false);
    });
    const int ms = loop.exec();
    return {ms / 1000.0, gaps.longest};
}

void runCase(int files, int size)
{
    const Measure direct = onTheThread(files, size);
    const Measure worker = onAWorker(files, size);
    std::printf("%6d x %8d B   on the thread: %6.2f s, longest gap %5lld ms   "
                "worker: %6.2f s, longest gap %5lld ms\n",
                files, size, direct.seconds, direct.gapMs, worker.seconds, worker.gapMs);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc >= 3) {
        runCase(QByteArray(argv[1]).toInt(), QByteArray(argv[2]).toInt());
        return 0;
    }
    runCase(200, 1 << 20);
    runCase(10000, 8 << 10);
    return 0;
}

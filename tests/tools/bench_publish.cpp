// Time and peak memory of kvl-publish on a generated tree of many small files
// and a few large ones, plain and with the large ones packed.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

namespace
{

constexpr int smallFiles = 5000;
constexpr int smallSize = 4096;
constexpr int largeFiles = 20;
constexpr int largeSize = 5 * 1024 * 1024;

bool writeFile(const QString &path, int size, bool compressible)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data(size, '\0');
    if (compressible) {
        for (int i = 0; i < size; ++i)
            data[i] = static_cast<char>('a' + (i / 64) % 26);
    } else {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    }
    return file.write(data) == size;
}

void run(const char *label, const QStringList &arguments, qint64 bytes)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(KVL_PUBLISH), arguments);
    process.waitForFinished(-1);
    const double seconds = clock.elapsed() / 1000.0;
    rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("%-28s exit %d  %7.2f s  %7.1f MB/s  %7.0f files/s  peak RSS (largest child "
                "so far) %ld KiB\n",
                label, process.exitCode(), seconds, bytes / 1e6 / seconds,
                (smallFiles + largeFiles) / seconds, usage.ru_maxrss);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("tree"));
    for (int i = 0; i < smallFiles; ++i) {
        if (!writeFile(QStringLiteral("%1/small/d%2/f%3.txt").arg(tree).arg(i % 50).arg(i),
                       smallSize, false))
            return 1;
    }
    for (int i = 0; i < largeFiles; ++i) {
        if (!writeFile(QStringLiteral("%1/large/f%2.dat").arg(tree).arg(i), largeSize, true))
            return 1;
    }
    const qint64 bytes = qint64(smallFiles) * smallSize + qint64(largeFiles) * largeSize;
    std::printf("tree: %d files, %lld bytes\n", smallFiles + largeFiles,
                static_cast<long long>(bytes));

    const QString out = work.filePath(QStringLiteral("out"));
    const QString type = QStringLiteral("client_linux_amd64");
    run("plain", {QStringLiteral("--quiet"), tree, out, QStringLiteral("1"), type}, bytes);
    run("large files packed",
        {QStringLiteral("--quiet"), QStringLiteral("--pack-suffix"), QStringLiteral(".dat"), tree,
         out, QStringLiteral("2"), type},
        bytes);
    run("delete list against plain",
        {QStringLiteral("--quiet"), QStringLiteral("--previous"),
         out + QStringLiteral("/1/") + type + QStringLiteral(".ini"), tree, out,
         QStringLiteral("3"), type},
        bytes);
    return 0;
}

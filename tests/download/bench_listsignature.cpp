// Verifying the signature of a product list of many entries, next to
// reading the list. Usage: bench_listsignature [entries, default 100000]
#include "core/productfilelist.h"
#include "core/productlistverifier.h"
#include "tests/support/minisigntool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace
{

// Builds the list text in memory, with a new [dirN] group before every thousandth entry, so entry
// 1000 opens [dir1]. Entry 7 becomes sub/file7, a hash of 31 zeros and a 7, then ::7, which keeps
// names and hashes distinct without hashing anything. A count of 0 or less gives empty text.
QByteArray productList(int entries)
{
    constexpr int perGroup = 1000;
    QByteArray text;
    for (int i = 0; i < entries; ++i) {
        if (i % perGroup == 0)
            text += "[dir" + QByteArray::number(i / perGroup) + "]\n";
        const QByteArray n = QByteArray::number(i);
        text += "sub/file" + n + "=" + n.rightJustified(32, '0') + "::" + n + "\n";
    }
    return text;
}

// A file that cannot be opened reads as empty bytes, so callers cannot tell it from an empty one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Restarts the timer on each call, so a result covers only the stretch since the previous call.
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
    // toInt() gives 0 for text that is no number, which the check below turns away.
    const int entries = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("client_linux_amd64.ini"));
    const QString comment = QStringLiteral("version=3042 type=client_linux_amd64");
    const MinisignTool::KeyPair key = MinisignTool::generate(tmp.path(), QStringLiteral("bench"));
    QFile file(path);
    const QByteArray text = productList(entries);
    // The order counts: the flush moves QFile's buffered bytes to disk while the file is still
    // open, and signing, which works from the path, comes after it.
    if (entries <= 0 || key.publicKey.isEmpty() || !file.open(QIODevice::WriteOnly) ||
        file.write(text) != text.size() || !file.flush() ||
        !MinisignTool::sign(key, path, path + QLatin1String(".prehashed"), comment) ||
        !MinisignTool::sign(key, path, path + QLatin1String(".legacy"), comment, true)) {
        std::fprintf(stderr, "cannot write and sign the product list\n");
        return 1;
    }

    const ProductListVerifier verifier({QString::fromLatin1(key.publicKey)});
    QElapsedTimer timer;
    timer.start();
    // Reading is part of the timed stretch. The legacy run reads the list again, so both figures
    // cover one list read, one signature read and one verification.
    const QByteArray list = readAll(path);
    const ProductListVerifier::Result prehashed =
        verifier.verify(list, readAll(path + QLatin1String(".prehashed")), QStringLiteral("3042"),
                        QStringLiteral("client_linux_amd64"));
    const double prehashedMs = msSince(timer);
    const ProductListVerifier::Result legacy =
        verifier.verify(readAll(path), readAll(path + QLatin1String(".legacy")),
                        QStringLiteral("3042"), QStringLiteral("client_linux_amd64"));
    const double legacyMs = msSince(timer);

    ProductFileList fileList;
    const bool read = fileList.initializeByProductIni(path);
    const double readMs = msSince(timer);

    std::printf("entries:                       %d, %lld bytes\n", fileList.getSize(),
                static_cast<long long>(list.size()));
    std::printf("verify, prehashed (ED):        %8.1f ms (%s)\n", prehashedMs,
                prehashed.verified ? "verified" : qPrintable(prehashed.reason));
    std::printf("verify, legacy (Ed):           %8.1f ms (%s)\n", legacyMs,
                legacy.verified ? "verified" : qPrintable(legacy.reason));
    std::printf("read the list (initialize...): %8.1f ms\n", readMs);
    // The timings are printed even after a failure; only the exit status and the reasons tell.
    return prehashed.verified && legacy.verified && read ? 0 : 1;
}

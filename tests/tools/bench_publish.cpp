// kvl-publish beside the obvious script (md5sum of every file and gzip -9 of
// the packed ones, both through xargs on every core) on generated trees:
// many small files, a fifth of them packed; a few large packed ones; and the
// next version of the small tree with 2% of its files changed, against the
// first publish; and the delta of a 128 MiB asset pack with about 3% new data
// (blocks rewritten, inserted and dropped) against its previous version. Run
// by hand:
//     bench_publish [scale]     # scale 0.1 for a quick run (a tenth of the sizes)
//     bench_publish deltas      # the asset pack's delta alone
//     bench_publish small [scale] [other kvl-publish]
//                               # the small tree's cases alone; with another
//                               # build of kvl-publish beside, on the same tree

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// With the byte total below this makes an average of 10000 bytes a file. The scale argument lowers
// the number of small files and leaves their average alone, while for the large files it lowers
// the size and leaves the number alone.
constexpr int fullSmallFiles = 100000;
constexpr qint64 fullSmallBytes = 1000LL * 1000 * 1000;
constexpr int largeFiles = 4;
constexpr qint64 fullLargeSize = 1LL << 30;
// Must divide 100 without remainder to be exact, because main turns it into a step: 2 gives every
// fiftieth file.
constexpr int changedPercent = 2;

const QString clientType = QStringLiteral("client_linux_amd64");

// Bytes that gzip -9 packs to about 60% at about the speed of real data
// files: words drawn from a fixed vocabulary of short random byte strings,
// in another order for each seed.
class SampleData
{
public:
    // The added 1 gives seed 0 a state of 1. A state of zero would stay zero through each shift
    // and xor in next().
    explicit SampleData(quint64 seed) : state(seed * 0x9e3779b97f4a7c15ULL + 1)
    {
        // Built once, on first use, and shared by all seeds, so two files differ in the order of
        // their words and not in the words themselves.
        static const std::vector<QByteArray> shared = makeVocabulary();
        vocabulary = &shared;
    }

    void fill(char *data, qint64 size)
    {
        // The last word is cut where the buffer ends, and the next call starts with a new word.
        // The content therefore depends on the sizes of the calls as well as on the seed.
        for (qint64 at = 0; at < size;) {
            const QByteArray &word = (*vocabulary)[next() % vocabulary->size()];
            for (qsizetype i = 0; i < word.size() && at < size; ++i)
                data[at++] = word[i];
        }
    }

private:
    static std::vector<QByteArray> makeVocabulary()
    {
        // Needs the private constructor: the public one would enter the initialisation of the
        // shared vocabulary again while it is still running. The null vocabulary does no harm here
        // because next() does not touch it, but fill() would.
        SampleData random(0, nullptr);
        std::vector<QByteArray> words(4096);
        for (QByteArray &word : words) {
            // Lengths run from 3 to 12 bytes.
            word.resize(3 + random.next() % 10);
            for (char &ch : word)
                ch = static_cast<char>(random.next());
        }
        return words;
    }
    SampleData(quint64 seed, const std::vector<QByteArray> *words)
        : state(seed * 0x9e3779b97f4a7c15ULL + 1), vocabulary(words)
    {
    }
    // A 64-bit xorshift step: cheap enough to keep file generation quick, and the same seed gives
    // the same bytes on each run.
    quint64 next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    quint64 state;
    const std::vector<QByteArray> *vocabulary;
};

// Replaces an existing file, which is how main makes the changed version. Size and seed fix the
// content, and a size of 0 leaves an empty file.
bool writeFile(const QString &path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    SampleData source(seed);
    std::vector<char> block(1 << 20);
    for (qint64 left = size; left > 0;) {
        // The final block is shortened to what is left, so the file has exactly the asked size.
        const qint64 now = std::min<qint64>(left, block.size());
        source.fill(block.data(), now);
        if (file.write(block.data(), now) != now)
            return false;
        left -= now;
    }
    return true;
}

// Puts a hundred files in each directory: index 205 becomes d0002/f205.dat, and 206 becomes
// d0002/f206.bin. The .dat suffix must agree with the one given to kvl-publish in publish() and
// with the pattern in script().
QString smallPath(const QString &tree, int i)
{
    // A fifth packed, by suffix.
    return QStringLiteral("%1/d%2/f%3.%4")
        .arg(tree)
        .arg(i / 100, 4, 10, QLatin1Char('0'))
        .arg(i)
        .arg(i % 5 == 0 ? QStringLiteral("dat") : QStringLiteral("bin"));
}

// 7919 shares no factor with 1000, so a thousand indexes in a row meet each remainder once. With
// an average of 10000, index 0 gives 2000 bytes, index 1 gives 2000 + 919 * 16 = 16704, and the
// largest size is 17984.
qint64 smallSize(int i, qint64 average)
{
    // From a fifth to nine fifths of the average, spread evenly.
    return average / 5 + (qint64(i) * 7919 % 1000) * average * 8 / 5 / 1000;
}

// kvl-publish's records of what it read, kept in the bench's own directory.
QString cacheDirectory;

// Returns wall-clock seconds for one run of a program. A program that cannot start, crashes or
// exits with another code than 0 ends the whole benchmark, so callers need not check the result.
double timed(const QString &program, const QStringList &arguments)
{
    QProcess process;
    // Keeps the child away from the user's own cache, so records left by an earlier benchmark run
    // cannot shorten this one.
    if (!cacheDirectory.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheDirectory);
        process.setProcessEnvironment(environment);
    }
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Output is dropped without passing through this process, so reading it costs no measured
    // time; errors still reach the terminal.
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    // Started before the process, so the cost of launching it counts for both sides of a
    // comparison.
    clock.start();
    process.start(program, arguments);
    // -1 waits without a time limit, since a full-scale run may take far longer than the default
    // of 30 seconds.
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "failed: %s %s\n", qPrintable(program),
                     qPrintable(arguments.join(QLatin1Char(' '))));
        std::exit(1);
    }
    return clock.elapsed() / 1000.0;
}

double publish(const QStringList &arguments, const QString &program = QStringLiteral(KVL_PUBLISH))
{
    // The common options go first and the caller's arguments after them. assets.pak does not match
    // the suffix, which is what leaves the asset pack unpacked in deltaOfAssetPack().
    return timed(program, QStringList({QStringLiteral("--quiet"), QStringLiteral("--pack-suffix"),
                                       QStringLiteral(".dat")}) +
                              arguments);
}

// Files handed to each md5sum and each gzip.
double script(const QString &tree, int gzipBatch)
{
    // Quoted for the shell, so spaces in the path are harmless; the path must not contain a single
    // quote itself.
    const QString quoted = QLatin1Char('\'') + tree + QLatin1Char('\'');
    // The checksum pass over the whole tree ends before the gzip pass begins, so packed files are
    // read twice. A batch of 16 spreads the start of gzip over many small files; a batch of 1 lets
    // each large file run in its own process.
    return timed(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("find %1 -type f -print0 | xargs -0 -P$(nproc) -n 256 md5sum "
                                 ">/dev/null && find %1 -type f -name '*.dat' -print0 | "
                                 "xargs -0 -P$(nproc) -n %2 gzip -9 -c >/dev/null")
                      .arg(quoted)
                      .arg(gzipBatch)});
}

struct DeltaFigures {
    double seconds = 0;
    qint64 packSize = 0;
    qint64 newBytes = 0;
    // Stays at -1 unless the published index lists exactly one delta, so a missing delta shows in
    // the report as -1 bytes.
    qint64 deltaBytes = -1;
};

// Published unpacked, so that the delta is measured against the pack itself.
DeltaFigures deltaOfAssetPack(const QString &work, const QString &out, qint64 size)
{
    constexpr qint64 blockSize = 64 * 1024;
    // A partial block at the end is dropped: 128 MiB gives 2048 blocks, and a tenth of that gives
    // 204, with 3 rewritten, 1 dropped and 1 inserted.
    const int blocks = static_cast<int>(size / blockSize);
    QByteArray old(blocks * blockSize, Qt::Uninitialized);
    SampleData(4242).fill(old.data(), old.size());

    // Of 2048 blocks: 40 rewritten, 20 dropped, 20 new ones inserted.
    QRandomGenerator random(17);
    // Plain random words, unlike the vocabulary data of the old pack, so a delta can neither find
    // them there nor compress them much. The fixed seed makes the same edits on each run.
    const auto fresh = [&random] {
        QByteArray block(blockSize, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), blockSize / 4);
        return block;
    };
    std::vector<QByteArray> next;
    for (int i = 0; i < blocks; ++i)
        next.push_back(old.mid(i * blockSize, blockSize));
    DeltaFigures figures;
    // A position may be drawn twice and a rewritten block may be dropped later, so newBytes is an
    // upper bound. At full size it is 60 * 65536 = 3932160 bytes, about 3% of the pack.
    for (int i = 0; i < blocks * 40 / 2048; ++i) {
        next[random.bounded(static_cast<int>(next.size()))] = fresh();
        figures.newBytes += blockSize;
    }
    // Dropping comes before inserting, so the inserted blocks all survive and the pack returns to
    // its old length, with the blocks between the edits shifted.
    for (int i = 0; i < blocks * 20 / 2048; ++i)
        next.erase(next.begin() + random.bounded(static_cast<int>(next.size())));
    for (int i = 0; i < blocks * 20 / 2048; ++i) {
        next.insert(next.begin() + random.bounded(static_cast<int>(next.size())), fresh());
        figures.newBytes += blockSize;
    }

    // The file is closed when the lambda returns, so its data is written out before kvl-publish
    // reads the tree.
    const auto writeTree = [&work](const QString &name, const QByteArray &data) {
        const QString tree = work + QLatin1Char('/') + name;
        QDir().mkpath(tree);
        QFile file(tree + QStringLiteral("/assets.pak"));
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            std::exit(1);
        return tree;
    };
    const QString first = writeTree(QStringLiteral("pack1"), old);
    QByteArray joined;
    for (const QByteArray &block : next)
        joined += block;
    const QString second = writeTree(QStringLiteral("pack2"), joined);
    figures.packSize = joined.size();
    // Frees two buffers of the pack's size before the publishing runs, which would otherwise
    // compete with them for memory.
    old.clear();
    joined.clear();

    // A fixed number rather than one per core, to match the time target that printDelta() states
    // for 4 jobs.
    const QStringList jobs = {QStringLiteral("--jobs"), QStringLiteral("4")};
    // Its time is ignored: this run exists to provide the list that --previous names below.
    // Versions 10 and 11 stay clear of 1 to 4, which main publishes into the same output
    // directory.
    publish(jobs + QStringList({first, out, QStringLiteral("10"), clientType}));
    figures.seconds = publish(
        jobs + QStringList({QStringLiteral("--previous"),
                            out + QStringLiteral("/10/") + clientType + QStringLiteral(".ini"),
                            second, out, QStringLiteral("11"), clientType}));
    QSettings index(out + QStringLiteral("/11/") + clientType + QStringLiteral(".deltas.ini"),
                    QSettings::IniFormat);
    if (index.beginReadArray(QStringLiteral("deltas")) == 1) {
        index.setArrayIndex(0);
        figures.deltaBytes = index.value(QStringLiteral("size")).toLongLong();
    }
    // Needed even when the array is empty, because beginReadArray() has entered it in either case.
    index.endArray();
    return figures;
}

void printDelta(const DeltaFigures &delta, double scale)
{
    // The size target shrinks with the scale, 430000 bytes at 0.1, while the time target stays the
    // same.
    std::printf("\nasset pack of %lld bytes, %lld of them new: delta %lld bytes (target <= "
                "%lld), publish with the delta on 4 jobs %.2f s (target <= 120 s)\n",
                static_cast<long long>(delta.packSize), static_cast<long long>(delta.newBytes),
                static_cast<long long>(delta.deltaBytes), static_cast<long long>(4300000 * scale),
                delta.seconds);
}

void row(const char *measure, double ours, double anchor, const char *anchorName,
         const char *target)
{
    // A ratio below 1 means ours was faster than the anchor. The target is printed beside it for
    // the reader and is not compared.
    std::printf("| %-34s | %8.2f s | %8.2f s %-14s | %6.2fx | %-8s |\n", measure, ours, anchor,
                anchorName, ours / anchor, target);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Tested before the scale is parsed, because atof() turns a word into 0, which the range check
    // below refuses.
    if (argc > 1 && std::strcmp(argv[1], "deltas") == 0) {
        QTemporaryDir work;
        if (!work.isValid())
            return 1;
        // Must be set before the first publish() call, as timed() passes it on only when it is not
        // empty.
        cacheDirectory = work.filePath(QStringLiteral("cache"));
        printDelta(deltaOfAssetPack(work.path(), work.filePath(QStringLiteral("out")), 128LL << 20),
                   1.0);
        return 0;
    }
    const bool smallOnly = argc > 1 && std::strcmp(argv[1], "small") == 0;
    // The word small moves the scale to the second argument. Another build is read from the third,
    // so it can be given only together with a scale.
    const int scaleArgument = smallOnly ? 2 : 1;
    const double scale = argc > scaleArgument ? std::atof(argv[scaleArgument]) : 1.0;
    const QString other = smallOnly && argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(scale > 0 && scale <= 1)) {
        std::fprintf(stderr, "usage: bench_publish [scale, above 0 and at most 1]\n"
                             "       bench_publish deltas\n"
                             "       bench_publish small [scale] [other kvl-publish]\n");
        return 2;
    }
    const int smallFiles = static_cast<int>(fullSmallFiles * scale);
    const qint64 smallAverage = fullSmallBytes / fullSmallFiles;
    const qint64 largeSize = static_cast<qint64>(fullLargeSize * scale);

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString small = work.filePath(QStringLiteral("small"));
    const QString large = work.filePath(QStringLiteral("large"));
    const QString out = work.filePath(QStringLiteral("out"));
    cacheDirectory = work.filePath(QStringLiteral("cache"));

    qint64 smallBytes = 0;
    for (int i = 0; i < smallFiles; ++i) {
        const QString path = smallPath(small, i);
        // Index i / 100 names the directory, so each hundredth file is the first of a new one and
        // the directory must exist before that file is written.
        if (i % 100 == 0)
            QDir().mkpath(QFileInfo(path).path());
        if (!writeFile(path, smallSize(i, smallAverage), i))
            return 1;
        smallBytes += smallSize(i, smallAverage);
    }
    QDir().mkpath(large);
    for (int i = 0; i < (smallOnly ? 0 : largeFiles); ++i) {
        // Seeds from 1000000 up keep clear of the small files, which use their index, and of the
        // rewritten ones, which start at 7000000.
        if (!writeFile(QStringLiteral("%1/part%2.dat").arg(large).arg(i), largeSize, 1000000 + i))
            return 1;
    }
    std::printf("cores: %d; small: %d files, %lld bytes, a fifth packed; large: %d x %lld "
                "bytes packed; scale %.3g\n\n",
                QThread::idealThreadCount(), smallFiles, static_cast<long long>(smallBytes),
                largeFiles, static_cast<long long>(largeSize), scale);

    // gzip -c and md5sum leave the tree as it was, so the publish that follows works on the same
    // files.
    const double smallScript = script(small, 16);
    const double smallFirst = publish({small, out, QStringLiteral("1"), clientType});
    // The other build in its own output directory, with its own records.
    const QString otherOut = work.filePath(QStringLiteral("other"));
    // Has to run before the rewriting below, so that both builds publish the same first version.
    // The 0 is not printed, as the rows for the other build are skipped without one.
    const double otherFirst =
        other.isEmpty() ? 0 : publish({small, otherOut, QStringLiteral("1"), clientType}, other);

    // The next version: every fiftieth file rewritten with other content.
    for (int i = 0; i < smallFiles; i += 100 / changedPercent) {
        // The new seed changes the content and the extra byte changes the size. Each index here is
        // a multiple of 50 and so of 5, which means that the changed files are all packed ones.
        if (!writeFile(smallPath(small, i), smallSize(i, smallAverage) + 1, 7000000 + i))
            return 1;
    }
    const double smallNext =
        publish({QStringLiteral("--previous"),
                 out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini"), small, out,
                 QStringLiteral("2"), clientType});
    // Compares with version 1 again and not with 2, so it faces the same changed files as the run
    // before and differs only in making no deltas.
    const double smallNextPlain =
        publish({QStringLiteral("--no-deltas"), QStringLiteral("--previous"),
                 out + QStringLiteral("/1/") + clientType + QStringLiteral(".ini"), small, out,
                 QStringLiteral("4"), clientType});
    if (smallOnly) {
        std::printf("| %-34s | %10s | %-25s | %7s | %-8s |\n", "measure", "kvl-publish", "anchor",
                    "ratio", "target");
        row("small files vs script", smallFirst, smallScript, "(script)", "<= 1.5x");
        row("next version, 2% changed", smallNext, smallFirst, "(first publish)", "<= 0.1x");
        row("the same, --no-deltas", smallNextPlain, smallFirst, "(first publish)", "<= 0.1x");
        if (other.isEmpty())
            return 0;
        const QString otherList =
            otherOut + QStringLiteral("/1/") + clientType + QStringLiteral(".ini");
        // Works from the list the other build wrote itself, on the tree that is already changed,
        // with the same two cases as above.
        const double otherNext = publish({QStringLiteral("--previous"), otherList, small, otherOut,
                                          QStringLiteral("2"), clientType},
                                         other);
        const double otherNextPlain =
            publish({QStringLiteral("--no-deltas"), QStringLiteral("--previous"), otherList, small,
                     otherOut, QStringLiteral("4"), clientType},
                    other);
        std::printf("\n%s on the same tree:\n", qPrintable(other));
        // The script's time is shared by both builds, while the next-version rows use the other
        // build's own first publish as their anchor.
        row("small files vs script", otherFirst, smallScript, "(script)", "<= 1.5x");
        row("next version, 2% changed", otherNext, otherFirst, "(its first)", "<= 0.1x");
        row("the same, --no-deltas", otherNextPlain, otherFirst, "(its first)", "<= 0.1x");
        return 0;
    }

    // Shares the output directory with the small tree but uses its own version numbers and source
    // directories, so the runs do not overwrite each other's lists.
    const DeltaFigures delta =
        deltaOfAssetPack(work.path(), out, static_cast<qint64>((128LL << 20) * scale));

    // One file for each gzip, so up to four of them can be packed at the same time.
    const double largeScript = script(large, 1);
    const double largePublish = publish({large, out, QStringLiteral("3"), clientType});

    std::printf("| %-34s | %10s | %-25s | %7s | %-8s |\n", "measure", "kvl-publish", "anchor",
                "ratio", "target");
    std::printf("|------------------------------------|------------|---------------------------"
                "|---------|----------|\n");
    row("small files vs script", smallFirst, smallScript, "(script)", "<= 1.5x");
    row("large packed files vs script", largePublish, largeScript, "(script)", "<= 1.3x");
    row("next version, 2% changed", smallNext, smallFirst, "(first publish)", "<= 0.1x");
    row("the same, --no-deltas", smallNextPlain, smallFirst, "(first publish)", "<= 0.1x");
    printDelta(delta, scale);
    return 0;
}

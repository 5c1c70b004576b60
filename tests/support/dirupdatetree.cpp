/*
 * Builds the input of a directory update on disk and reads trees back for comparison. Entries are
 * collected as ini lines in memory while their published files go straight to the source
 * directory. writeIni turns the collected lines into the product ini, so it has to follow the last
 * entry. Files already installed are written separately into the target tree, and snapshot turns a
 * tree into a map.
 */
#include "tests/support/dirupdatetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <zlib.h>

QByteArray md5Text(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray gzipData(const QByteArray &data)
{
    // deflateInit2 with windowBits 15 + 16 writes a gzip wrapper.
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible packed size, so a single deflate call with Z_FINISH
    // has room for the whole stream. The array is cut to the bytes really written afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray sampleContent(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data;
    data.reserve(size);
    while (data.size() < size) {
        data += "record " + QByteArray::number(generator.generate()) + ' ';
        data += char('a' + generator.bounded(26));
    }
    // Whole records are appended until the size is reached or passed; this cuts the last one to
    // the exact length.
    data.resize(size);
    return data;
}

DirUpdateTree::DirUpdateTree()
{
    QDir(root.path()).mkpath(QStringLiteral("src"));
    QDir(root.path()).mkpath(QStringLiteral("dst"));
}

// Immutable files cannot be deleted, so the flag has to go before the temporary directory is
// removed. That happens after this body, when the root member is destroyed.
DirUpdateTree::~DirUpdateTree()
{
    for (const QString &path : std::as_const(immutable))
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
}

QString DirUpdateTree::source() const
{
    return root.filePath(QStringLiteral("src"));
}

QString DirUpdateTree::target() const
{
    return root.filePath(QStringLiteral("dst"));
}

QString DirUpdateTree::productIni() const
{
    return source() + QStringLiteral("/client_linux_amd64.ini");
}

QString DirUpdateTree::targetPath(const QString &relative) const
{
    return QDir(target()).absoluteFilePath(relative);
}

static void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// The ini value is checksum::length, so five bytes of content end in "::5". The line is recorded
// even when the file is not written, which gives an ini that names a file the source tree lacks.
quint64 DirUpdateTree::plain(const QString &group, const QString &key, const QByteArray &content,
                             bool downloaded)
{
    value(group, key,
          QStringLiteral("%1::%2").arg(QString::fromLatin1(md5Text(content))).arg(content.size()));
    if (downloaded)
        writeFile(source() + QLatin1Char('/') + group + QLatin1Char('/') + key, content);
    return quint64(content.size());
}

quint64 DirUpdateTree::packed(const QString &group, const QString &key, const QString &unpackedName,
                              const QByteArray &content, Packing packing)
{
    QByteArray published = gzipData(content);
    if (packing == CorruptGzip) {
        // Damage the deflate data behind the 10-byte header.
        for (int i = 10; i < published.size() - 8; i += 3)
            published[i] = char(published[i] ^ 0x5a);
    }
    QString unpackedChecksum = QString::fromLatin1(md5Text(content));
    if (packing == UpperCaseChecksum)
        unpackedChecksum = unpackedChecksum.toUpper();
    // The first checksum and length are taken from the published bytes after any damage. A
    // CorruptGzip file therefore still matches its download checksum, and the fault only shows on
    // unpacking. The name is filled in last, so a percent sign in it is not taken for a
    // placeholder.
    value(group, key,
          QStringLiteral("%1::%2::%3::%4::%5")
              .arg(QString::fromLatin1(md5Text(published)))
              .arg(published.size())
              .arg(unpackedChecksum)
              .arg(content.size())
              .arg(unpackedName));
    writeFile(source() + QLatin1Char('/') + group + QLatin1Char('/') + key, published);
    return quint64(published.size());
}

// Groups keep the order of first use and lines the order of adding. Adding a/x, b/y and a/z gives
// group a with x and z, then group b with y. A repeated key is kept as a second line.
void DirUpdateTree::value(const QString &group, const QString &key, const QString &value)
{
    for (auto &entry : groups) {
        if (entry.first == group) {
            entry.second.append({key, value});
            return;
        }
    }
    groups.append({group, {{key, value}}});
}

// Writes the whole collection each time, so a second call after more entries replaces the earlier
// ini.
void DirUpdateTree::writeIni() const
{
    QByteArray text;
    for (const auto &group : groups) {
        text += '[' + group.first.toUtf8() + "]\n";
        for (const auto &line : group.second)
            text += line.first.toUtf8() + '=' + line.second.toUtf8() + '\n';
        text += '\n';
    }
    writeFile(productIni(), text);
}

void DirUpdateTree::install(const QString &relative, const QByteArray &content) const
{
    // cleanPath resolves "../" first: "../other/f" ends up in <root>/other, beside dst.
    writeFile(QDir::cleanPath(targetPath(relative)), content);
}

bool DirUpdateTree::setImmutable(const QString &path, bool on)
{
    const int rc = QProcess::execute(QStringLiteral("chattr"),
                                     {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    // Only a flag that was really set is remembered for the destructor. A path switched off later
    // stays in the list, and clearing its flag once more changes nothing.
    if (rc == 0 && on)
        immutable.append(path);
    return rc == 0;
}

QMap<QString, QByteArray> DirUpdateTree::snapshot(const QString &dir)
{
    QMap<QString, QByteArray> entries;
    // Hidden files are included, and System lets dangling links be listed too. Directories get no
    // entry of their own, so an empty one does not show in a comparison.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(dir);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Links are handled before the open, which would follow them and record the contents of
        // their target.
        if (info.isSymLink()) {
            entries.insert(base.relativeFilePath(path), "-> " + info.symLinkTarget().toUtf8());
            continue;
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        entries.insert(base.relativeFilePath(path), file.readAll());
    }
    return entries;
}

/*
 * Keeps a list of deltas with an index by installed path and base hash, and stores it as an array
 * in an INI file. Entries enter only through add, which validates them and refuses duplicates, so
 * find can rely on both. A bad entry read from a file is counted and skipped, while a file
 * unusable as a whole makes read fail and leaves the list empty.
 */
#include "core/deltaindex.h"

#include "core/productlistformat.h"

#include <QFileInfo>
#include <QSettings>

namespace
{

const QString arrayName = QStringLiteral("deltas");

// Capital digits are refused because hashes are compared as text: the same hash in capitals would
// be a different key for find.
bool isHexMd5(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

bool isUsablePath(const QString &path)
{
    return !path.isEmpty() && !path.contains(QLatin1Char('\\')) && !path.contains(QChar(u'\0')) &&
           ProductListFormat::isConfinedPath(path);
}

// Missing or not a plain decimal number: -1.
qint64 sizeValue(const QSettings &ini, const QString &key)
{
    // The -1 needs no handling by the caller, as isValid refuses negative sizes.
    bool ok = false;
    const qint64 value = ini.value(key).toString().toLongLong(&ok, 10);
    return ok ? value : -1;
}

} // namespace

QString DeltaIndex::indexFileName(const QString &clientType)
{
    return clientType + QLatin1String(".deltas.ini");
}

// Version "1.2" and path "bin/app" give "deltas/1.2/bin/app.zst".
QString DeltaIndex::deltaFileName(const QString &oldVersion, const QString &installedPath)
{
    return QLatin1String("deltas/") + oldVersion + QLatin1Char('/') + installedPath +
           QLatin1String(".zst");
}

bool DeltaIndex::isValid(const Delta &delta)
{
    if (!isUsablePath(delta.path) || !isUsablePath(delta.file) || !isHexMd5(delta.base) ||
        !isHexMd5(delta.md5) || !isHexMd5(delta.target))
        return false;
    // Must come before the shift below, whose exponent may come straight from a file.
    if (delta.window < minWindow || delta.window > maxWindow)
        return false;
    // The window covers the whole content, so neither side can be larger.
    const qint64 covered = qint64(1) << delta.window;
    // A window of 20 covers 1048576 bytes, so a targetSize of 1048577 is refused.
    return delta.size >= 0 && delta.size <= covered && delta.targetSize >= 0 &&
           delta.targetSize <= covered;
}

bool DeltaIndex::read(const QString &iniPath, QString *error)
{
    // Cleared before the first check, so a failed read leaves no entries of an earlier index
    // behind.
    list.clear();
    byPathAndBase.clear();
    skippedCount = 0;
    const QFileInfo info(iniPath);
    // Tested here because QSettings takes a missing file for an empty one and reports no error.
    if (!info.isFile()) {
        if (error)
            *error = QStringLiteral("%1 is not a file").arg(iniPath);
        return false;
    }
    // Checked before QSettings parses the file into memory.
    if (info.size() > maxIndexBytes) {
        if (error)
            *error = QStringLiteral("%1 is larger than %2 bytes").arg(iniPath).arg(maxIndexBytes);
        return false;
    }
    QSettings ini(iniPath, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("%1 is not a delta index").arg(iniPath);
        return false;
    }
    // The count is what the file claims in its "size" key, not a number of entries found, hence
    // the second limit in the loop. Without the array it is 0, and read succeeds with an empty
    // list.
    const int count = ini.beginReadArray(arrayName);
    for (int i = 0; i < count && i < maxDeltas; ++i) {
        ini.setArrayIndex(i);
        Delta delta;
        delta.path = ini.value(QStringLiteral("path")).toString();
        delta.base = ini.value(QStringLiteral("base")).toString();
        delta.file = ini.value(QStringLiteral("file")).toString();
        delta.size = sizeValue(ini, QStringLiteral("size"));
        delta.md5 = ini.value(QStringLiteral("md5")).toString();
        delta.target = ini.value(QStringLiteral("target")).toString();
        delta.targetSize = sizeValue(ini, QStringLiteral("targetsize"));
        bool ok = false;
        delta.window = ini.value(QStringLiteral("window")).toString().toInt(&ok, 10);
        // A repeated path and base counts as skipped too; the first entry stays.
        if (!ok || !add(delta))
            ++skippedCount;
    }
    // Entries past the limit are never looked at but still counted: three too many add 3.
    if (count > maxDeltas)
        skippedCount += count - maxDeltas;
    ini.endArray();
    return true;
}

bool DeltaIndex::write(const QString &iniPath, QString *error) const
{
    QSettings ini(iniPath, QSettings::IniFormat);
    // QSettings keeps the keys already in the file; without this, entries of a longer old list
    // would remain.
    ini.clear();
    ini.beginWriteArray(arrayName, list.size());
    for (int i = 0; i < list.size(); ++i) {
        const Delta &delta = list.at(i);
        ini.setArrayIndex(i);
        ini.setValue(QStringLiteral("path"), delta.path);
        ini.setValue(QStringLiteral("base"), delta.base);
        ini.setValue(QStringLiteral("file"), delta.file);
        ini.setValue(QStringLiteral("size"), QString::number(delta.size));
        ini.setValue(QStringLiteral("md5"), delta.md5);
        ini.setValue(QStringLiteral("target"), delta.target);
        ini.setValue(QStringLiteral("targetsize"), QString::number(delta.targetSize));
        ini.setValue(QStringLiteral("window"), QString::number(delta.window));
    }
    ini.endArray();
    // Writes now instead of at destruction, so that the status below shows whether it worked.
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(iniPath);
        return false;
    }
    return true;
}

bool DeltaIndex::add(const Delta &delta)
{
    if (!isValid(delta))
        return false;
    const QPair<QString, QString> key(delta.path, delta.base);
    if (byPathAndBase.contains(key))
        return false;
    // The size before the append is the new entry's position: with 4 entries, 4 is stored.
    // Positions stay right because entries are only appended, or all cleared together with the
    // index.
    byPathAndBase.insert(key, list.size());
    list.append(delta);
    return true;
}

// Both texts must match exactly, otherwise the result is null. The pointer leads into the list, so
// don't keep it across a later add or read.
const DeltaIndex::Delta *DeltaIndex::find(const QString &path, const QString &base) const
{
    const auto it = byPathAndBase.constFind(qMakePair(path, base));
    return it == byPathAndBase.constEnd() ? nullptr : &list.at(it.value());
}

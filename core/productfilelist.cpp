#include "core/productfilelist.h"

#include "core/freespace.h"
#include "core/plaininireader.h"
#include "core/productlistformat.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>

#include <limits>
#include <malloc.h>
#include <utility>

namespace
{

// The INI reader turns an unquoted value with commas into a list, whose
// plain string conversion is empty; join it back so that names with commas
// survive (the reader itself drops blanks after each comma).
QString readValue(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    const int type = value.typeId();
    if (type == QMetaType::QStringList || type == QMetaType::QVariantList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Text that is no number reads as 0; false for a number above 2^63-1, which
// no file can have and which would turn negative in signed offsets.
bool readSize(QStringView field, unsigned long long *size)
{
    bool ok = false;
    const unsigned long long value = field.toULongLong(&ok, 10);
    *size = ok ? value : 0;
    return !ok || value <= static_cast<unsigned long long>(std::numeric_limits<qint64>::max());
}

bool isConfined(const QString &directory, const QString &fileName, const QString &installed)
{
    using ProductListFormat::isConfinedPath;
    if (!isConfinedPath(installed))
        return false;
    // The common case, decided without building the joined path.
    if (!directory.isEmpty() && !directory.startsWith(QLatin1Char('/')) &&
        !directory.startsWith(QLatin1Char(':')) && !ProductListFormat::containsDotDot(directory) &&
        !ProductListFormat::containsDotDot(fileName))
        return true;
    return isConfinedPath(directory + QLatin1Char('/') + fileName);
}

int hexValue(QChar c)
{
    // By table: a list's checksums are most of the characters it is read by.
    static constexpr auto values = [] {
        std::array<signed char, 128> table{};
        for (auto &value : table)
            value = -1;
        for (int d = 0; d < 10; ++d)
            table[size_t('0' + d)] = static_cast<signed char>(d);
        for (int d = 0; d < 6; ++d)
            table[size_t('a' + d)] = static_cast<signed char>(10 + d);
        return table;
    }();
    const char16_t u = c.unicode();
    return u < values.size() ? values[u] : -1;
}

} // namespace

bool ProductFileList::initializeByProductIni(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        return initializeByProductText(file.readAll());
    // Read as QSettings reads what it cannot open: as an empty list.
    QSettings settings(path, QSettings::IniFormat);
    return initializeByProductIni(&settings);
}

bool ProductFileList::initializeByProductText(const QByteArray &text)
{
    PlainIniReader plain;
    if (plain.read(text)) {
        qsizetype count = 0;
        for (const PlainIniReader::Section &section : plain.sections())
            count += qsizetype(section.items.size());
        files.reserve(files.size() + count);
        for (const PlainIniReader::Section &section : plain.sections()) {
            if (section.name == ProductListFormat::deleteGroup) {
                for (const PlainIniReader::Item &item : section.items)
                    deleted.append(item.key);
                continue;
            }
            const int directory = static_cast<int>(directories.size());
            directories.append(section.name);
            // One buffer for every value: assigning Latin-1 text keeps its
            // capacity, and no entry keeps a reference to it.
            QString value;
            for (const PlainIniReader::Item &item : section.items) {
                value = QLatin1String(item.value);
                if (!addEntry(directory, item.key, value))
                    return false;
            }
        }
        return true;
    }
    // Any other form is QSettings' to read, from a file of its own.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(text) != text.size() || !copy.flush())
        return false;
    bool read = false;
    {
        QSettings settings(copy.fileName(), QSettings::IniFormat);
        read = settings.status() == QSettings::NoError && initializeByProductIni(&settings);
    }
    // QSettings holds every key of the list while it reads, several times
    // what the entries take (60 MB for 100,000 files); glibc would keep
    // those pages for the rest of the run.
    malloc_trim(0);
    return read;
}

bool ProductFileList::initializeByProductIni(QSettings *settings)
{
    // The key lists are taken group by group up front: they give the
    // capacity to reserve (the "delete" group's keys included) more cheaply
    // than a listing of every key from the root.
    const QStringList groups = settings->childGroups();
    QList<QStringList> keysByGroup;
    keysByGroup.reserve(groups.size());
    qsizetype keyCount = 0;
    for (const QString &group : groups) {
        settings->beginGroup(group);
        keysByGroup.append(settings->allKeys());
        settings->endGroup();
        keyCount += keysByGroup.constLast().size();
    }
    files.reserve(files.size() + keyCount);

    for (qsizetype g = 0; g < groups.size(); ++g) {
        const QString &group = groups.at(g);
        if (group == ProductListFormat::deleteGroup) {
            deleted.append(keysByGroup.at(g));
            continue;
        }
        settings->beginGroup(group);
        const int directory = static_cast<int>(directories.size());
        directories.append(group);
        for (const QString &key : std::as_const(keysByGroup.at(g))) {
            if (!addEntry(directory, key, readValue(*settings, key))) {
                settings->endGroup();
                return false;
            }
        }
        settings->endGroup();
    }
    return true;
}

bool ProductFileList::addEntry(int directory, const QString &key, QStringView value)
{
    // Split by hand: a list per entry is most of what reading it allocates.
    std::array<QStringView, 5> fields;
    int fieldCount = 0;
    const QChar separator = ProductListFormat::fieldSeparator.front();
    for (qsizetype from = 0;;) {
        // The separator is "::": its first character found by the fast
        // search for one, the second checked beside it.
        qsizetype at = value.indexOf(separator, from);
        while (at >= 0 && !value.sliced(at).startsWith(ProductListFormat::fieldSeparator))
            at = value.indexOf(separator, at + 1);
        if (fieldCount == int(fields.size()))
            return false;
        fields[size_t(fieldCount++)] = at < 0 ? value.sliced(from) : value.sliced(from, at - from);
        if (at < 0)
            break;
        from = at + ProductListFormat::fieldSeparator.size();
    }
    if (fieldCount != 2 && fieldCount != 5)
        return false;
    Stored entry;
    unsigned long long unpackedSize = 0;
    bool sizesFit = readSize(fields.at(1), &entry.fileSize);
    if (fieldCount == 5)
        sizesFit = readSize(fields.at(3), &unpackedSize) && sizesFit;
    if (!sizesFit)
        return false;
    const QString unpackedFileName = fieldCount == 5 ? fields.at(4).toString() : QString();
    if (!isConfined(directories.at(directory), key,
                    unpackedFileName.isEmpty() ? key : unpackedFileName))
        return true;
    entry.fileName = key;
    entry.checksum = storeChecksum(fields.at(0));
    entry.directory = directory;
    if (fieldCount == 5) {
        entry.packed = static_cast<int>(packedParts.size());
        packedParts.append({unpackedFileName, unpackedSize, storeChecksum(fields.at(2))});
    }
    totalSize = addSaturating(totalSize, entry.fileSize);
    files.append(std::move(entry));
    return true;
}

ProductFileList::Checksum ProductFileList::storeChecksum(QStringView text)
{
    Checksum checksum;
    bool isMd5 = text.size() == 2 * qsizetype(checksum.digest.size());
    for (size_t i = 0; isMd5 && i < checksum.digest.size(); ++i) {
        const int high = hexValue(text.at(2 * i));
        const int low = hexValue(text.at(2 * i + 1));
        isMd5 = high >= 0 && low >= 0;
        if (isMd5)
            checksum.digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (!isMd5) {
        checksum.text = static_cast<int>(otherChecksums.size());
        otherChecksums.append(text.toString());
    }
    return checksum;
}

QString ProductFileList::checksumText(const Checksum &checksum) const
{
    if (checksum.text >= 0)
        return otherChecksums.at(checksum.text);
    static constexpr char digits[] = "0123456789abcdef";
    QString text(2 * qsizetype(checksum.digest.size()), Qt::Uninitialized);
    QChar *out = text.data();
    for (const unsigned char byte : checksum.digest) {
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0xf]);
    }
    return text;
}

int ProductFileList::getSize() const
{
    return static_cast<int>(files.size());
}

bool ProductFileList::get(int index, ProductFileEntry *entry) const
{
    if (index < 0 || index >= files.size())
        return false;
    if (!entry)
        return true;
    const Stored &stored = files.at(index);
    entry->flags = stored.flags;
    entry->directory = directories.at(stored.directory);
    entry->fileName = stored.fileName;
    entry->checksum = checksumText(stored.checksum);
    entry->fileSize = stored.fileSize;
    if (stored.packed >= 0) {
        const PackedPart &packed = packedParts.at(stored.packed);
        entry->unpackedChecksum = checksumText(packed.unpackedChecksum);
        entry->unpackedSize = packed.unpackedSize;
        entry->unpackedFileName = packed.unpackedFileName;
    } else {
        entry->unpackedChecksum.clear();
        entry->unpackedSize = 0;
        entry->unpackedFileName.clear();
    }
    return true;
}

bool ProductFileList::get(int index, QString *directory, QString *fileName, QString *checksum,
                          unsigned long long *fileSize) const
{
    if (index < 0 || index >= files.size())
        return false;
    const Stored &entry = files.at(index);
    if (directory)
        *directory = directories.at(entry.directory);
    if (fileName)
        *fileName = entry.fileName;
    if (checksum)
        *checksum = checksumText(entry.checksum);
    if (fileSize)
        *fileSize = entry.fileSize;
    return true;
}

unsigned long long ProductFileList::installedSize(int index) const
{
    const Stored &entry = files.at(index);
    return entry.packed >= 0 ? packedParts.at(entry.packed).unpackedSize : entry.fileSize;
}

const QString &ProductFileList::installedName(int index) const
{
    const Stored &entry = files.at(index);
    return entry.packed >= 0 ? packedParts.at(entry.packed).unpackedFileName : entry.fileName;
}

QString ProductFileList::installedChecksum(int index) const
{
    const Stored &entry = files.at(index);
    return checksumText(entry.packed >= 0 ? packedParts.at(entry.packed).unpackedChecksum
                                          : entry.checksum);
}

unsigned int ProductFileList::getFlags(int index) const
{
    return files.at(index).flags;
}

void ProductFileList::setFlags(int index, unsigned int flags)
{
    files[index].flags = flags;
}

void ProductFileList::resetFlags(unsigned int mask)
{
    for (Stored &entry : files)
        entry.flags &= ~mask;
}

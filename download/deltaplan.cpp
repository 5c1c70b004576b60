#include "download/deltaplan.h"

#include "core/productfilelist.h"

#include <QSet>

void DeltaPlan::reset(int count)
{
    // Made at the first installed copy: an installation checked up to date
    // in full never needs the 100,000 items of a long list.
    items.clear();
    fileCount = count;
    candidates = 0;
    saved = 0;
    savedDone = 0;
    applying = 0;
}

void DeltaPlan::noteInstalled(int file, const QString &md5)
{
    if (file < 0 || file >= fileCount || md5.isEmpty())
        return;
    if (items.isEmpty())
        items.resize(fileCount);
    if (items[file].installedMd5.isEmpty())
        ++candidates;
    items[file].installedMd5 = md5.toLower();
}

QString DeltaPlan::installedPath(const ProductFileList &list, int file)
{
    ProductFileEntry entry;
    if (!list.get(file, &entry))
        return QString();
    return entry.isPacked() ? entry.unpackedFileName : entry.fileName;
}

int DeltaPlan::choose(const DeltaIndex &index, const ProductFileList &list)
{
    // A delta is stored in the download under its own name: one that named
    // a file of the list could overwrite a copy already verified. So every
    // delta lives below deltas/, where no entry of the list may.
    const QString deltasDirectory = QStringLiteral("deltas");
    for (int f = 0; f < list.getSize(); ++f) {
        QString directory;
        list.get(f, &directory, nullptr, nullptr, nullptr);
        if (directory == deltasDirectory ||
            directory.startsWith(deltasDirectory + QLatin1Char('/')))
            return 0;
    }
    QSet<QString> files;
    int chosen = 0;
    for (int f = 0; f < items.size(); ++f) {
        Item &item = items[f];
        if (item.installedMd5.isEmpty() || item.state != State::None)
            continue;
        ProductFileEntry entry;
        if (!list.get(f, &entry))
            continue;
        const QString path = entry.isPacked() ? entry.unpackedFileName : entry.fileName;
        const DeltaIndex::Delta *found = index.find(path, item.installedMd5);
        if (!found)
            continue;
        // The index is not signed: only a delta that claims to make exactly
        // the listed content is worth fetching, and only when it is smaller
        // than the file it stands for. What it makes is checked again.
        const QString content = entry.isPacked() ? entry.unpackedChecksum : entry.checksum;
        const quint64 contentSize = entry.isPacked() ? entry.unpackedSize : entry.fileSize;
        if (found->target.compare(content, Qt::CaseInsensitive) != 0 ||
            quint64(found->targetSize) != contentSize || quint64(found->size) >= entry.fileSize)
            continue;
        if (!found->file.startsWith(deltasDirectory + QLatin1Char('/')) ||
            files.contains(found->file))
            continue;
        files.insert(found->file);
        item.delta = *found;
        item.fullSize = entry.fileSize;
        item.state = State::Planned;
        saved += savingOf(item);
        ++chosen;
    }
    return chosen;
}

quint64 DeltaPlan::savingOf(const Item &item) const
{
    return item.fullSize - quint64(item.delta.size);
}

DeltaPlan::State DeltaPlan::state(int file) const
{
    return file >= 0 && file < items.size() ? items[file].state : State::None;
}

const DeltaIndex::Delta *DeltaPlan::delta(int file) const
{
    return state(file) == State::Planned ? &items[file].delta : nullptr;
}

const DeltaIndex::Delta *DeltaPlan::chosen(int file) const
{
    return state(file) != State::None ? &items[file].delta : nullptr;
}

void DeltaPlan::startApplying(int file)
{
    if (state(file) != State::Planned)
        return;
    items[file].state = State::Applying;
    applying += quint64(items[file].delta.size);
}

void DeltaPlan::applied(int file)
{
    if (state(file) != State::Applying)
        return;
    items[file].state = State::Applied;
    applying -= quint64(items[file].delta.size);
    savedDone += savingOf(items[file]);
}

void DeltaPlan::fallBack(int file)
{
    const State was = state(file);
    if (was == State::None)
        return;
    Item &item = items[file];
    if (was == State::Applying)
        applying -= quint64(item.delta.size);
    if (was == State::Applied)
        savedDone -= savingOf(item);
    saved -= savingOf(item);
    item.state = State::None;
    // Its base no longer counts either: the whole file it is.
    item.installedMd5.clear();
}

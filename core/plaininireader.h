#pragma once

#include <QByteArrayView>
#include <QString>

#include <vector>

// Reads an ini text in the plain form that kvl-publish writes, the way
// QSettings reads it (sections by name, keys by their UTF-16 order, "\" in
// a key as "/", %XX and %UXXXX escapes), without the copy of every key that
// QSettings keeps: a list of 100,000 files took it 60 MB and most of a
// second. Anything outside that form (quotes, C escapes, commas, comments,
// keys before the first section, a section or key twice, "General", bytes
// beyond ASCII, blanks at either end) is not read at all: the caller reads
// such a text with QSettings, so both always agree.
class PlainIniReader
{
public:
    struct Item {
        QString key;
        QByteArrayView value; // into the text given to read()
    };
    struct Section {
        QString name;
        std::vector<Item> items; // by key, no key twice
    };

    // False when the text is outside the plain form; the sections are then
    // not to be used.
    bool read(QByteArrayView text);
    const std::vector<Section> &sections() const { return found; }

private:
    std::vector<Section> found;
};

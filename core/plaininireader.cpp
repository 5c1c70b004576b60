#include "core/plaininireader.h"

#include <QThread>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

namespace
{
// By table, for the millions of characters of a long list.
using CharacterTable = std::array<bool, 256>;

constexpr CharacterTable plainKeyCharacters = [] {
    CharacterTable table{};
    for (int ch = 0; ch < 256; ++ch)
        table[size_t(ch)] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                            (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
    return table;
}();

// The characters of a plain value (see isPlainValue()).
constexpr CharacterTable plainValueCharacters = [] {
    CharacterTable table{};
    for (int ch = ' '; ch <= '~'; ++ch)
        table[size_t(ch)] = ch != '"' && ch != '\\' && ch != ',' && ch != ';' && ch != '=' &&
                            ch != '%' && ch != '#';
    return table;
}();

bool isPlainKeyCharacter(char ch)
{
    return plainKeyCharacters[static_cast<unsigned char>(ch)];
}

int upperHexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The value of count upper-case hex digits at text[at], or -1.
int hexAt(QByteArrayView text, qsizetype at, int count)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const int digit = upperHexValue(text[at + i]);
        if (digit < 0)
            return -1;
        value = value << 4 | digit;
    }
    return value;
}

// A key or section name: plain characters, %XX, %UXXXX and, in keys, "\"
// or "/" between two parts. False for anything else.
bool unescapeKey(QByteArrayView raw, bool separators, QString *out)
{
    if (raw.isEmpty())
        return false;
    // Most keys are plain characters and separators: converted in one go,
    // the separators turned into "/" after.
    bool separated = false;
    qsizetype plain = 0;
    for (; plain < raw.size(); ++plain) {
        const char ch = raw[plain];
        if (isPlainKeyCharacter(ch))
            continue;
        if ((ch != '\\' && ch != '/') || !separators)
            break;
        if (plain == 0 || plain + 1 == raw.size() || raw[plain + 1] == '\\' ||
            raw[plain + 1] == '/')
            return false;
        separated = true;
    }
    if (plain == raw.size()) {
        *out = QString::fromLatin1(raw);
        if (separated)
            out->replace(QLatin1Char('\\'), QLatin1Char('/'));
        return true;
    }
    out->reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (isPlainKeyCharacter(ch)) {
            out->append(QLatin1Char(ch));
        } else if ((ch == '\\' || ch == '/') && separators) {
            // Not first, not last, never two in a row: QSettings folds those.
            if (i == 0 || i + 1 == raw.size() || raw[i + 1] == '\\' || raw[i + 1] == '/')
                return false;
            out->append(QLatin1Char('/'));
        } else if (ch == '%' && i + 1 < raw.size() && raw[i + 1] == 'U') {
            const int unit = hexAt(raw, i + 2, 4);
            if (unit < 0)
                return false;
            out->append(QChar(char16_t(unit)));
            i += 5;
        } else if (ch == '%') {
            const int byte = hexAt(raw, i + 1, 2);
            if (byte < 0)
                return false;
            out->append(QChar(char16_t(byte)));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Printable ASCII that QSettings takes as it stands in an unquoted value.
bool isPlainValue(QByteArrayView value)
{
    if (!value.isEmpty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '@'))
        return false;
    for (const char ch : value) {
        if (!plainValueCharacters[static_cast<unsigned char>(ch)])
            return false;
    }
    return true;
}
} // namespace

namespace
{
// What one part of the text holds: the sections that begin in it, after the
// keys, if any, that continue the section before the part.
struct Piece {
    bool headed = false;
    PlainIniReader::Section section;
};

// Reads the lines of text[from, to); false for a line outside the plain form.
bool readPart(QByteArrayView text, qsizetype from, qsizetype to, std::vector<Piece> *pieces)
{
    Piece *current = nullptr;
    // Room for a line per key up to the next section, counted up front:
    // growing by doubling would move every key read.
    const auto reserveFrom = [&text, to](qsizetype at, PlainIniReader::Section *section) {
        const qsizetype start = qMin(at, to);
        qsizetype next = text.indexOf(QByteArrayView("\n["), start);
        if (next < 0 || next > to)
            next = to;
        section->items.reserve(size_t(std::count(text.begin() + start, text.begin() + next, '\n')) +
                               1);
    };
    qsizetype at = from;
    while (at < to) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0 || end > to)
            end = to;
        const QByteArrayView line = text.sliced(at, end - at);
        const qsizetype lineStart = at;
        at = end + 1;
        if (line.isEmpty())
            continue;
        if (line.front() == '[') {
            if (line.size() < 3 || line.back() != ']')
                return false;
            Piece piece;
            piece.headed = true;
            if (!unescapeKey(line.sliced(1, line.size() - 2), false, &piece.section.name) ||
                piece.section.name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                return false;
            reserveFrom(at, &piece.section);
            pieces->push_back(std::move(piece));
            current = &pieces->back();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            return false;
        if (!current) {
            pieces->push_back(Piece());
            current = &pieces->back();
            reserveFrom(lineStart, &current->section);
        }
        PlainIniReader::Item item;
        item.value = line.sliced(equals + 1);
        if (!unescapeKey(line.first(equals), true, &item.key) || !isPlainValue(item.value))
            return false;
        current->section.items.push_back(std::move(item));
    }
    return true;
}

// Texts below this are read in one part.
constexpr qsizetype partMinimum = 512 * 1024;
constexpr int partsAtMost = 4;
} // namespace

bool PlainIniReader::read(QByteArrayView text)
{
    found.clear();
    // A long list is read in parts side by side, each beginning after a
    // line's end; the parts are joined in order, then checked as one.
    const qsizetype byLength = text.size() / partMinimum;
    const int parts =
        qBound(1, int(qMin<qsizetype>(byLength, QThread::idealThreadCount())), partsAtMost);
    std::vector<qsizetype> bounds{0};
    for (int p = 1; p < parts; ++p) {
        const qsizetype newline = text.indexOf('\n', qMax(bounds.back(), text.size() * p / parts));
        if (newline < 0)
            break;
        bounds.push_back(newline + 1);
    }
    bounds.push_back(text.size());
    const size_t partCount = bounds.size() - 1;
    std::vector<std::vector<Piece>> pieces(partCount);
    std::unique_ptr<bool[]> readable(new bool[partCount]);
    std::vector<std::unique_ptr<QThread>> helpers;
    for (size_t p = 1; p < partCount; ++p) {
        helpers.emplace_back(QThread::create(
            [&, p] { readable[p] = readPart(text, bounds[p], bounds[p + 1], &pieces[p]); }));
        helpers.back()->start();
    }
    readable[0] = readPart(text, bounds[0], bounds[1], &pieces[0]);
    bool allRead = readable[0];
    for (size_t p = 1; p < partCount; ++p) {
        helpers[p - 1]->wait();
        allRead = allRead && readable[p];
    }
    if (!allRead)
        return false;
    // Each section once, with the keys that continue it in later parts.
    std::vector<Piece *> order;
    for (std::vector<Piece> &part : pieces) {
        for (Piece &piece : part) {
            if (piece.headed) {
                order.push_back(&piece);
            } else if (!piece.section.items.empty()) {
                // Keys before the first section.
                if (order.empty())
                    return false;
                order.push_back(&piece);
            }
        }
    }
    for (size_t i = 0; i < order.size();) {
        size_t keys = order[i]->section.items.size();
        size_t next = i + 1;
        for (; next < order.size() && !order[next]->headed; ++next)
            keys += order[next]->section.items.size();
        Section section = std::move(order[i]->section);
        section.items.reserve(keys);
        for (size_t c = i + 1; c < next; ++c) {
            std::vector<Item> &more = order[c]->section.items;
            section.items.insert(section.items.end(), std::make_move_iterator(more.begin()),
                                 std::make_move_iterator(more.end()));
        }
        found.push_back(std::move(section));
        i = next;
    }
    // A published list is in order already: checked in one pass, sorted
    // only when it is not.
    const auto byName = [](const Section &a, const Section &b) { return a.name < b.name; };
    if (!std::is_sorted(found.begin(), found.end(), byName))
        std::sort(found.begin(), found.end(), byName);
    for (size_t s = 0; s < found.size(); ++s) {
        if (s > 0 && found[s - 1].name == found[s].name)
            return false;
        std::vector<Item> &items = found[s].items;
        const auto byKey = [](const Item &a, const Item &b) { return a.key < b.key; };
        if (!std::is_sorted(items.begin(), items.end(), byKey))
            std::sort(items.begin(), items.end(), byKey);
        const auto twice =
            std::adjacent_find(items.begin(), items.end(),
                               [](const Item &a, const Item &b) { return a.key == b.key; });
        if (twice != items.end())
            return false;
    }
    return true;
}

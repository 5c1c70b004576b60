#include "core/plaininireader.h"

#include <algorithm>
#include <array>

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

bool PlainIniReader::read(QByteArrayView text)
{
    found.clear();
    Section *current = nullptr;
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        const QByteArrayView line = text.sliced(at, end - at);
        at = end + 1;
        if (line.isEmpty())
            continue;
        if (line.front() == '[') {
            if (line.size() < 3 || line.back() != ']')
                return false;
            Section section;
            if (!unescapeKey(line.sliced(1, line.size() - 2), false, &section.name) ||
                section.name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0)
                return false;
            // Room for a line per key up to the next section, counted
            // up front: growing by doubling would move every key read.
            const qsizetype start = qMin(at, text.size());
            const qsizetype next = text.indexOf(QByteArrayView("\n["), start);
            const auto from = text.begin() + start;
            section.items.reserve(
                size_t(std::count(from, next < 0 ? text.end() : text.begin() + next, '\n')) + 1);
            found.push_back(std::move(section));
            current = &found.back();
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!current || equals <= 0)
            return false;
        Item item;
        item.value = line.sliced(equals + 1);
        if (!unescapeKey(line.first(equals), true, &item.key) || !isPlainValue(item.value))
            return false;
        current->items.push_back(std::move(item));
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

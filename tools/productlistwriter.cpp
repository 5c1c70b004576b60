#include "tools/productlistwriter.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace
{

const char hexDigits[] = "0123456789ABCDEF";

bool isKeyCharacter(char16_t ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-' || ch == '.';
}

bool isHexDigit(char16_t ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Keys and section names: "/" as "\", the plain characters as they are,
// everything else as %XX (up to U+00FF) or %UXXXX per UTF-16 unit.
void appendKey(const QString &key, QByteArray *out)
{
    for (const QChar qch : key) {
        const char16_t ch = qch.unicode();
        if (ch == '/') {
            out->append('\\');
        } else if (isKeyCharacter(ch)) {
            out->append(static_cast<char>(ch));
        } else if (ch <= 0xff) {
            out->append('%');
            out->append(hexDigits[ch >> 4]);
            out->append(hexDigits[ch & 0xf]);
        } else {
            out->append("%U");
            for (int shift = 12; shift >= 0; shift -= 4)
                out->append(hexDigits[(ch >> shift) & 0xf]);
        }
    }
}

// A string value: C escapes for quotes, backslashes and control characters,
// UTF-8 for the rest, and in quotes when it holds ";", "," or "=" or starts
// or ends with a space. A leading "@" is doubled, as it marks typed values.
void appendValue(const QString &value, QByteArray *out)
{
    const qsizetype start = out->size();
    if (value.startsWith(QLatin1Char('@')))
        out->append('@');
    bool needsQuotes = false;
    bool escapeNextIfHex = false;
    qsizetype plainFrom = 0;
    const auto flushPlain = [&](qsizetype upTo) {
        if (upTo > plainFrom)
            out->append(QStringView(value).mid(plainFrom, upTo - plainFrom).toUtf8());
    };
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char16_t ch = value.at(i).unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        const bool hexAfterEscape = escapeNextIfHex && isHexDigit(ch);
        escapeNextIfHex = false;
        const char *named = nullptr;
        switch (ch) {
        case '\a':
            named = "\\a";
            break;
        case '\b':
            named = "\\b";
            break;
        case '\f':
            named = "\\f";
            break;
        case '\n':
            named = "\\n";
            break;
        case '\r':
            named = "\\r";
            break;
        case '\t':
            named = "\\t";
            break;
        case '\v':
            named = "\\v";
            break;
        case '"':
            named = "\\\"";
            break;
        case '\\':
            named = "\\\\";
            break;
        default:
            break;
        }
        if (!hexAfterEscape && !named && ch > 0x1f)
            continue; // part of the plain run
        flushPlain(i);
        plainFrom = i + 1;
        if (hexAfterEscape || (!named && ch != 0)) {
            out->append("\\x");
            out->append(QByteArray::number(static_cast<uint>(ch), 16));
            // Qt goes on escaping hex digits for as long as they follow.
            escapeNextIfHex = true;
        } else if (ch == 0) {
            out->append("\\0");
            escapeNextIfHex = true;
        } else {
            out->append(named);
        }
    }
    flushPlain(value.size());
    if (needsQuotes ||
        (out->size() > start && (out->at(start) == ' ' || out->at(out->size() - 1) == ' '))) {
        out->insert(start, '"');
        out->append('"');
    }
}

} // namespace

void ProductListWriter::addGroup(const QString &name, const QVector<Item> &items)
{
    groups.append({name, items});
}

bool ProductListWriter::isWritable(QString *problem) const
{
    for (const Group &group : groups) {
        // QSettings writes any spelling of "general" as "[%General]", which
        // reads back as "General".
        if (group.name.isEmpty() || group.name.contains(QLatin1Char('/')) ||
            (group.name.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0 &&
             group.name != QLatin1String("General"))) {
            *problem = QStringLiteral("the group name \"%1\" would not read back").arg(group.name);
            return false;
        }
        for (const Item &item : group.items) {
            if (item.key.isEmpty() || item.key.startsWith(QLatin1Char('/')) ||
                item.key.endsWith(QLatin1Char('/')) || item.key.contains(QLatin1String("//")) ||
                item.key.contains(QChar(0)) || item.value.contains(QChar(0))) {
                *problem = QStringLiteral("%1/%2 would not read back").arg(group.name, item.key);
                return false;
            }
        }
    }
    return true;
}

QByteArray ProductListWriter::text(int jobs) const
{
    // Sections by name, keys by their UTF-16 order, as QSettings keeps them;
    // a group without keys is not written at all.
    QVector<const Group *> order;
    for (const Group &group : groups) {
        if (!group.items.isEmpty())
            order.append(&group);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Group *a, const Group *b) { return a->name < b->name; });
    QByteArray out;
    qsizetype expected = 0;
    for (const Group *group : std::as_const(order)) {
        for (const Item &item : group->items)
            expected += item.key.size() * 3 / 2 + item.value.size() + 4;
    }
    out.reserve(expected + 64);
    bool first = true;
    for (const Group *group : std::as_const(order)) {
        if (!first)
            out.append('\n');
        first = false;
        out.append('[');
        if (group->name == QLatin1String("General"))
            out.append('%');
        appendKey(group->name, &out);
        out.append("]\n");
        QVector<const Item *> items;
        items.reserve(group->items.size());
        for (const Item &item : group->items)
            items.append(&item);
        std::sort(items.begin(), items.end(),
                  [](const Item *a, const Item *b) { return a->key < b->key; });
        // Each line stands on its own: a long group is written in pieces
        // side by side and joined in order.
        const auto write = [&items](qsizetype from, qsizetype to, QByteArray *into) {
            for (qsizetype i = from; i < to; ++i) {
                appendKey(items.at(i)->key, into);
                into->append('=');
                appendValue(items.at(i)->value, into);
                into->append('\n');
            }
        };
        constexpr qsizetype pieceItems = 8192;
        const qsizetype pieces =
            std::clamp<qsizetype>(items.size() / pieceItems, 1, std::max(1, jobs));
        std::vector<QByteArray> written(pieces);
        std::vector<std::thread> threads;
        for (qsizetype k = 1; k < pieces; ++k) {
            threads.emplace_back([&, k] {
                written[k].reserve((expected + 64) / pieces);
                write(items.size() * k / pieces, items.size() * (k + 1) / pieces, &written[k]);
            });
        }
        write(0, items.size() / pieces, &out);
        for (std::thread &thread : threads)
            thread.join();
        for (qsizetype k = 1; k < pieces; ++k)
            out.append(written[k]);
    }
    return out;
}

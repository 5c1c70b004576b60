#include "core/minisignpublickey.h"

#include <algorithm>

namespace
{
constexpr int algorithmSize = 2;
} // namespace

MinisignPublicKey MinisignPublicKey::fromBase64(const QByteArray &line)
{
    MinisignPublicKey result;
    const auto decoded =
        QByteArray::fromBase64Encoding(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != algorithmSize + keyIdSize + keySize ||
        !decoded.decoded.startsWith("Ed"))
        return result;
    result.id = decoded.decoded.mid(algorithmSize, keyIdSize);
    result.key = decoded.decoded.mid(algorithmSize + keyIdSize);
    return result;
}

QString MinisignPublicKey::keyIdText(const QByteArray &keyId)
{
    QByteArray bigEndian = keyId;
    std::reverse(bigEndian.begin(), bigEndian.end());
    // Without leading zeros, as in the comment of minisign's public key file.
    QString text = QString::fromLatin1(bigEndian.toHex().toUpper());
    while (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    return text;
}

#include "core/minisignsignature.h"

#include "core/minisignpublickey.h"

#include <QList>

#include <optional>

namespace
{

const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");
constexpr int algorithmSize = 2;

std::optional<QByteArray> decode(const QByteArray &line)
{
    const auto result =
        QByteArray::fromBase64Encoding(line, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return result.decoded;
}

} // namespace

MinisignSignature MinisignSignature::fromFile(const QByteArray &content)
{
    MinisignSignature result;
    QList<QByteArray> lines = content.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    if (lines.size() != 4 || !lines.at(0).startsWith(untrustedPrefix) ||
        !lines.at(2).startsWith(trustedPrefix))
        return result;

    const auto signatureLine = decode(lines.at(1));
    const auto globalLine = decode(lines.at(3));
    constexpr int signatureLineSize = algorithmSize + MinisignPublicKey::keyIdSize + signatureSize;
    if (!signatureLine || !globalLine || signatureLine->size() != signatureLineSize ||
        globalLine->size() != signatureSize)
        return result;
    const QByteArray algorithm = signatureLine->left(algorithmSize);
    if (algorithm != "ED" && algorithm != "Ed")
        return result;

    result.prehashed = algorithm == "ED";
    result.keyId = signatureLine->mid(algorithmSize, MinisignPublicKey::keyIdSize);
    result.trustedComment = lines.at(2).mid(trustedPrefix.size());
    result.globalSignature = *globalLine;
    result.fileSignature = signatureLine->mid(algorithmSize + MinisignPublicKey::keyIdSize);
    return result;
}

QByteArray MinisignSignature::toFile(const QByteArray &untrustedComment) const
{
    const QByteArray algorithm = prehashed ? QByteArrayLiteral("ED") : QByteArrayLiteral("Ed");
    return untrustedPrefix + untrustedComment + '\n' +
           (algorithm + keyId + fileSignature).toBase64() + '\n' + trustedPrefix + trustedComment +
           '\n' + globalSignature.toBase64() + '\n';
}

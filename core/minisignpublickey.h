#pragma once

#include <QByteArray>
#include <QString>

// A minisign public key: the base64 line "RW..." of a minisign.pub file.
class MinisignPublicKey
{
public:
    static constexpr int keyIdSize = 8;
    static constexpr int keySize = 32;

    // Reads one base64 line; an invalid key reads as !isValid().
    static MinisignPublicKey fromBase64(const QByteArray &line);

    bool isValid() const { return key.size() == keySize; }
    const QByteArray &keyId() const { return id; }
    const QByteArray &publicKey() const { return key; }
    // The id as minisign prints it: the 8 bytes as one little-endian number in hex,
    // without leading zeros.
    QString keyIdText() const { return keyIdText(id); }
    static QString keyIdText(const QByteArray &keyId);

private:
    QByteArray id;
    QByteArray key;
};

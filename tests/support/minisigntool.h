#pragma once

#include <QByteArray>
#include <QString>

// Debian's minisign, run as a process: the reference signer and verifier.
namespace MinisignTool
{

struct KeyPair {
    QString publicKeyFile;
    QString secretKeyFile;
    QByteArray publicKey; // the base64 line "RW..."
    QString keyId;        // as minisign prints it in the public key's comment
};

// A new key pair in directory, named after name; protected by password
// unless it is empty. An empty publicKey on failure.
KeyPair generate(const QString &directory, const QString &name, const QByteArray &password = {});

// Signs file into signatureFile (prehashed, or legacy with legacy) with the
// trusted comment; true when minisign succeeded.
bool sign(const KeyPair &key, const QString &file, const QString &signatureFile,
          const QString &trustedComment, bool legacy = false, const QByteArray &password = {});

// "minisign -V": true when minisign accepts the signature; its output in *output.
bool verify(const KeyPair &key, const QString &file, const QString &signatureFile,
            QString *output = nullptr);

} // namespace MinisignTool

#pragma once

#include <QByteArray>

// A detached minisign signature, as in a ".minisig" file: the signature of
// the file ("Ed", or "ED" over the file's BLAKE2b-512), the key id, the
// trusted comment and the global signature over signature and comment.
class MinisignSignature
{
public:
    static constexpr int signatureSize = 64;

    // Reads the four lines of a .minisig file; anything else reads as !isValid().
    static MinisignSignature fromFile(const QByteArray &content);
    // The text of a .minisig file; the untrusted comment is informative only.
    QByteArray toFile(const QByteArray &untrustedComment) const;

    bool isValid() const { return fileSignature.size() == signatureSize; }

    bool prehashed = true;
    QByteArray keyId;
    QByteArray fileSignature;
    QByteArray trustedComment; // without the "trusted comment: " prefix
    QByteArray globalSignature;
};

/*
 * Gets a product list over one stream and hands it on once it is accepted. start() asks for the
 * list; the first onPartFinished() accepts it at once when no key is configured, or else asks for
 * the signature, and the second checks the two together. Each fetch ends through abandon(),
 * reached from succeed(), from fail() or directly by the owner, which voids the timer still
 * running.
 */
#include "download/listfetcher.h"

#include "core/productlistverifier.h"
#include "transfer/singlefiledownloadstream.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace
{
const QString signatureSuffix = QStringLiteral(".minisig");
} // namespace

ListFetcher::ListFetcher(const ProductListVerifier *verifier, QObject *parent)
    : QObject(parent), verifier(verifier)
{
}

void ListFetcher::setProduct(const QString &type, const QString &productVersion)
{
    clientType = type;
    version = productVersion;
}

void ListFetcher::start(SingleFileDownloadStream *connected)
{
    stream = connected;
    active = true;
    fetchingSignature = false;
    verified = false;
    storedList.clear();
    content.clear();
    // Without a checksum the length is only a cap: the stream stops there.
    request(clientType + QStringLiteral(".ini"), maxListSize);
}

void ListFetcher::request(const QString &path, qint64 cap)
{
    stream->getFile(path, QString(), cap);
    // Each request has a time limit of its own. If the list was request 1 and the signature is
    // request 2, the timer of request 1 finds generation at 2 and does nothing.
    const int current = ++generation;
    QTimer::singleShot(timeoutSeconds * 1000, this, [this, current] { onTimeout(current); });
}

void ListFetcher::onPartFinished()
{
    if (!active || !stream)
        return;
    const QString partPath = stream->getDestFilePath();
    if (fetchingSignature) {
        verifyPair(partPath);
        return;
    }
    // Kept here because the stream's destination path is that of the signature by the next call.
    storedList = partPath;
    if (QFileInfo(storedList).size() > maxListSize) {
        fail(QStringLiteral("product list larger than 64 MiB"));
        return;
    }
    if (!verifier->hasKeys()) {
        // Said once in the fetcher's life: start() does not reset the flag.
        if (!unsignedNoted)
            emit message(QStringLiteral("Product list is not signed: no trusted key configured"));
        unsignedNoted = true;
        QFile list(storedList);
        if (list.open(QIODevice::ReadOnly))
            content = list.readAll();
        succeed();
        return;
    }
    fetchingSignature = true;
    request(clientType + QStringLiteral(".ini") + signatureSuffix, maxSignatureSize);
}

void ListFetcher::verifyPair(const QString &signaturePath)
{
    QFile signature(signaturePath);
    if (signature.size() > maxSignatureSize) {
        fail(QStringLiteral("product list signature larger than 4 KiB"), true);
        return;
    }
    QFile list(storedList);
    if (!signature.open(QIODevice::ReadOnly) || !list.open(QIODevice::ReadOnly)) {
        // Not a refusal: a file that cannot be read back says nothing about the signature.
        fail(QStringLiteral("cannot read %1 back").arg(storedList));
        return;
    }
    // The bytes are kept in content by the same expression that passes them to the verifier, so
    // listContent() returns what was checked even if the file changes later.
    const ProductListVerifier::Result result =
        verifier->verify(content = list.readAll(), signature.readAll(), version, clientType);
    signature.close();
    QFile::remove(signaturePath);
    if (!result.verified) {
        fail(result.reason, true);
        return;
    }
    verified = true;
    emit message(QStringLiteral("Product list signature verified (key %1)").arg(result.keyId));
    succeed();
}

bool ListFetcher::moveList(const QString &path)
{
    if (storedList.isEmpty())
        return false;
    // QFile::rename() fails when the target exists. storedList follows only after a successful
    // move.
    QFile::remove(path);
    if (!QFile::rename(storedList, path))
        return false;
    storedList = path;
    return true;
}

bool ListFetcher::onRequestFailed()
{
    // A failure while the list itself is fetched returns false and leaves the state untouched for
    // the owner to handle.
    if (!active || !fetchingSignature)
        return false;
    fail(QStringLiteral("signature missing"), true);
    return true;
}

void ListFetcher::abandon()
{
    ++generation;
    active = false;
    fetchingSignature = false;
}

void ListFetcher::onTimeout(int current)
{
    if (!active || current != generation)
        return;
    fail(fetchingSignature
             ? QStringLiteral("product list signature not received within %1 s").arg(timeoutSeconds)
             : QStringLiteral("product list not received within %1 s").arg(timeoutSeconds));
}

void ListFetcher::fail(const QString &reason, bool refusal)
{
    // The state is closed before the signal goes out, so a receiver of failed() finds isFetching()
    // false and can call start() again.
    abandon();
    refused = refusal;
    // An unverified or cut list is never read, so it does not stay either.
    if (stream)
        QFile::remove(stream->getDestFilePath());
    // In the signature stage this is a second file beside the stream's current one; in the list
    // stage it is still empty.
    if (!storedList.isEmpty())
        QFile::remove(storedList);
    emit failed(reason);
}

void ListFetcher::succeed()
{
    abandon();
    emit retrieved();
}

#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

class ProductListVerifier;
class SingleFileDownloadStream;

// Fetches the product list over a connected stream, then its signature when
// a key is trusted, each within a cap of size and of time, and verifies the
// pair. A list that is cut, too large, unsigned where a key is trusted or
// not verified is removed and the fetch fails.
class ListFetcher : public QObject
{
    Q_OBJECT

public:
    // A list is a few MiB even for a large product; more is no list.
    static constexpr qint64 maxListSize = 64 * 1024 * 1024;
    static constexpr qint64 maxSignatureSize = 4 * 1024;

    // The verifier must outlive the fetcher.
    explicit ListFetcher(const ProductListVerifier *verifier, QObject *parent = nullptr);

    void setProduct(const QString &clientType, const QString &version);
    // Seconds within which the list, and then its signature, must arrive.
    void setTimeout(int seconds) { timeoutSeconds = seconds; }
    int timeout() const { return timeoutSeconds; }

    // Asks the stream for the list; the stream reports to its owner, who
    // passes the finished parts and failures on.
    void start(SingleFileDownloadStream *stream);
    // The stream has stored the part it was asked for.
    void onPartFinished();
    // A request of the stream failed: a missing signature fails the fetch
    // (returns true); any other failure is the owner's to handle.
    bool onRequestFailed();
    // Ends the fetch without a report; a time-out still pending is void.
    void abandon();

    bool isFetching() const { return active; }
    // Where the list was stored; valid after retrieved().
    const QString &listPath() const { return storedList; }
    // Renames the list retrieved to path, which it replaces; false when it
    // stays where it was.
    bool moveList(const QString &path);
    // The bytes of the list retrieved, as they were verified: the install
    // takes these, not what the download directory holds by then.
    const QByteArray &listContent() const { return content; }
    // The last list retrieved was verified against a trusted key.
    bool isVerified() const { return verified; }
    // The last failure was a list refused against the trusted keys (its
    // signature missing, malformed or not matching), not a transfer's.
    bool wasRefused() const { return refused; }

signals:
    void message(const QString &text);
    void retrieved();
    // The list is removed; the mirror served no usable one.
    void failed(const QString &reason);

private:
    void request(const QString &path, qint64 cap);
    void onTimeout(int generation);
    void verifyPair(const QString &signaturePath);
    void fail(const QString &reason, bool refusal = false);
    void succeed();

    const ProductListVerifier *verifier;
    QString clientType;
    QString version;
    int timeoutSeconds = 300;
    QPointer<SingleFileDownloadStream> stream;
    bool active = false;
    // The list has arrived and its signature is asked for.
    bool fetchingSignature = false;
    // Tells a time-out from one of an earlier request.
    int generation = 0;
    QString storedList;
    QByteArray content;
    bool verified = false;
    bool refused = false;
    bool unsignedNoted = false;
};

/*
 * Runs one request for the product list against a further mirror, on a stream and a ListFetcher of
 * its own. start() prepares the stream and connects its signals; once connected, the stream is
 * given to the fetcher, which is told of each finished file and ends the request with retrieved or
 * failed. generation numbers the requests: start(), cancel() and success raise it, and a stream's
 * report counts only while running is set and its number is current. Errors from the stream and
 * the fetcher meet in lose(), which cancels before it reports.
 */
#include "download/listrace.h"

#include "transfer/downloadstreamfactory.h"
#include "transfer/singlefiledownloadstream.h"

#include <QFile>
#include <QUrl>

const QString ListRace::localSuffix = QStringLiteral(".kvl-second");

ListRace::ListRace(const ProductListVerifier *verifier, QObject *parent)
    : QObject(parent), listFetcher(new ListFetcher(verifier, this))
{
    connect(listFetcher, &ListFetcher::message, this, &ListRace::message);
    connect(listFetcher, &ListFetcher::retrieved, this, [this] {
        // Cleared before the stream is cancelled, so that whatever the stream still reports,
        // queued or not, fails the check made in connectStream().
        running = false;
        ++generation;
        // The connection has done its part; the session's streams fetch the
        // files.
        if (stream)
            stream->cancel();
        emit retrieved();
    });
    connect(listFetcher, &ListFetcher::failed, this, &ListRace::lose);
}

ListRace::~ListRace()
{
    delete stream;
}

void ListRace::setProduct(const QString &clientType, const QString &version)
{
    listFetcher->setProduct(clientType, version);
}

void ListRace::setTimeout(int seconds)
{
    listFetcher->setTimeout(seconds);
}

void ListRace::setStreamSettings(const QString &directory, const QString &proxyUrl,
                                 const TransferSettings &transfer)
{
    downloadDirectory = directory;
    proxy = proxyUrl;
    transferSettings = transfer;
}

bool ListRace::start(int index, const SessionSettings::Mirror &mirror)
{
    // Comes first so that a false return below leaves no request running; mirror() then still
    // names the mirror asked before.
    cancel();
    const QUrl url(mirror.url);
    if (!adjustDownloadStream(&stream, url, downloadDirectory))
        return false; // the session's own stream reports it when it gets there
    mirrorIndex = index;
    running = true;
    lastBytes = 0;
    quiet.start();
    // On the first start cancel() has raised generation from 0 to 1 and this makes it 2. The
    // connections made below keep that 2 and fall silent once the number moves on.
    const int current = ++generation;
    // An object kept from an earlier request would otherwise gather another set of connections
    // with each start. Reports already queued are not covered by this; generation is there for
    // them.
    disconnect(stream, nullptr, this, nullptr);
    connectStream(current);
    TransferSettings transfer = transferSettings;
    transfer.http2PriorKnowledge = mirror.http2Prior;
    stream->setTransferSettings(transfer);
    stream->setLocalSuffix(localSuffix);
    // One attempt: the first mirror is still there to fall back on.
    stream->initiateConnection(url, proxy, 1, mirror.timeout);
    return true;
}

qint64 ListRace::silentMs()
{
    quint64 done = 0;
    if (stream)
        stream->getProgress(&done, nullptr);
    // A change is dated to this call, not to the byte's arrival, so the result is only as fine as
    // the caller's polling.
    if (done != lastBytes) {
        lastBytes = done;
        quiet.start();
    }
    return quiet.isValid() ? quiet.elapsed() : 0;
}

void ListRace::connectStream(int current)
{
    using Stream = SingleFileDownloadStream;
    const auto queued = Qt::QueuedConnection;
    const auto valid = [this, current] { return running && current == generation; };
    connect(
        stream, &Stream::connected, this,
        [this, valid] {
            if (valid())
                listFetcher->start(stream);
        },
        queued);
    // Reported from a turn of the event loop of its own, as for the session.
    connect(
        stream, &Stream::fileFinished, this,
        [this, valid] {
            if (valid())
                listFetcher->onPartFinished();
        },
        Qt::DirectConnection);
    connect(
        stream, &Stream::fileError, this,
        [this, valid](StreamError kind, const QString &text) {
            if (valid())
                onFileError(kind, text);
        },
        queued);
    connect(
        stream, &Stream::failedToConnect, this,
        [this, valid](const QString &text) {
            if (valid())
                lose(text);
        },
        queued);
    connect(
        stream, &Stream::disconnected, this,
        [this, valid] {
            if (valid())
                lose(QStringLiteral("connection lost"));
        },
        queued);
}

void ListRace::onFileError(StreamError kind, const QString &text)
{
    if (kind == StreamError::RequestFailed && listFetcher->onRequestFailed())
        return; // the fetcher has failed for a missing signature
    listFetcher->abandon();
    lose(text);
}

void ListRace::lose(const QString &reason)
{
    // The first reason ends the request and later ones stop here, so failed() goes out at most
    // once per start().
    if (!running)
        return;
    // Before the signal, so that a slot may call start() again without having its new request
    // cancelled here.
    cancel();
    emit failed(reason);
}

void ListRace::cancel()
{
    ++generation;
    // Asked before abandon(), so that it tells the state the request was in. The session also
    // calls cancel() after a win, and the list it is about to read must stay.
    const bool wasFetching = listFetcher->isFetching();
    listFetcher->abandon();
    running = false;
    if (!stream)
        return;
    stream->cancel();
    // A list received before its signature was cut short is no list.
    if (wasFetching && !listFetcher->listPath().isEmpty())
        QFile::remove(listFetcher->listPath());
}

bool ListRace::takeMirrorName()
{
    const QString from = listFetcher->listPath();
    if (!from.endsWith(localSuffix))
        return false;
    // For example, list.ini.kvl-second has 19 characters, the suffix 11, so the first 8 are kept:
    // list.ini.
    return listFetcher->moveList(from.left(from.size() - localSuffix.size()));
}

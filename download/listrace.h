#pragma once

#include "download/listfetcher.h"
#include "download/sessionsettings.h"
#include "transfer/downloadstreamtypes.h"
#include "transfer/transfersettings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class ProductListVerifier;
class SingleFileDownloadStream;

// The product list asked of a second mirror while the first one, silent so
// far, is still being waited for: a connection of its own that fetches the
// list and its signature into names of their own, so that the two never
// write into each other. The first list of the two that verifies wins; the
// session cancels the other.
class ListRace : public QObject
{
    Q_OBJECT

public:
    // Appended to the local names of what the second mirror sends.
    static const QString localSuffix;

    // The verifier must outlive the race.
    explicit ListRace(const ProductListVerifier *verifier, QObject *parent = nullptr);
    ~ListRace() override;

    void setProduct(const QString &clientType, const QString &version);
    void setTimeout(int seconds);
    void setStreamSettings(const QString &downloadDirectory, const QString &proxy,
                           const TransferSettings &transfer);

    // Asks the mirror for the list; an earlier request is cancelled. False
    // for a URL scheme no stream speaks.
    bool start(int mirrorIndex, const SessionSettings::Mirror &mirror);
    // Stops the request and removes what it stored; no report follows.
    void cancel();
    bool isRunning() const { return running; }
    // Milliseconds since the second mirror last sent a byte, or since the
    // request went out; looks at the stream's count when called.
    qint64 silentMs();
    // The mirror asked, -1 before the first start.
    int mirror() const { return mirrorIndex; }
    // The fetcher of the second list, for its path, bytes and verification.
    const ListFetcher &fetcher() const { return *listFetcher; }
    // Gives the won list the name it has on the mirror; false when the
    // rename failed (the list stays where it is).
    bool takeMirrorName();

signals:
    void message(const QString &text);
    // The second list arrived and verified.
    void retrieved();
    // The second mirror served no usable list, for this reason; wasRefused()
    // of the fetcher tells a refusal for safety.
    void failed(const QString &reason);

private:
    void connectStream(int current);
    void onConnected();
    void onFileFinished();
    void onFileError(StreamError kind, const QString &text);
    void lose(const QString &reason);

    ListFetcher *listFetcher;
    SingleFileDownloadStream *stream = nullptr;
    QString downloadDirectory;
    QString proxy;
    TransferSettings transferSettings;
    int mirrorIndex = -1;
    bool running = false;
    // Tells the reports of this request from those of an earlier one still
    // queued.
    int generation = 0;
    quint64 lastBytes = 0;
    QElapsedTimer quiet;
};

#pragma once

#include "download/mirrorpool.h"
#include "download/sessionsettings.h"
#include "download/streamslot.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

class MarkedFileList;
class SegmentPlan;
class SingleFileDownloadStream;

// Binds a session's streams to its mirrors, hands out the files of the
// list, moves streams off mirrors that fail and shares the speed limit among
// the streams that transfer. Never binds a stream to a mirror that is
// failing while a healthy one is left; of the healthy ones it takes the one
// expected to deliver the file first.
class StreamScheduler : public QObject
{
    Q_OBJECT

public:
    // Why a stream leaves its mirror: after its last retry the mirror is
    // given up; after an error or a silence while another mirror is healthy
    // it is failing for a while; a lost connection or a slow transfer leaves
    // it in the draw.
    enum class Leave {
        MirrorFailed,
        MirrorFailing,
        ConnectionLost,
        Slower,
    };
    Q_ENUM(Leave)

    explicit StreamScheduler(QObject *parent = nullptr);
    ~StreamScheduler() override;

    // Replaces the mirrors, all of them healthy again.
    void setMirrors(const QVector<SessionSettings::Mirror> &mirrors);
    void setStreamSettings(const QString &downloadDirectory, const QString &proxy,
                           const TransferSettings &transfer, qint64 maxSpeed);
    // The list the files are handed out from; not owned.
    void setFileList(MarkedFileList *list) { files = list; }
    // A file fetched in another form than the list names (a delta): the
    // hook replaces its path, checksum and length, or returns false.
    using Substitute =
        std::function<bool(int file, QString *path, QString *checksum, qint64 *size)>;
    void setSubstitute(Substitute hook) { substitute = std::move(hook); }
    // Where a released part of a file goes back to; not owned.
    void setSegmentPlan(SegmentPlan *plan) { segments = plan; }
    void createSlots(int count);

    const QVector<SessionSettings::Mirror> &mirrors() const { return mirrorList; }
    // Given up, or failing and within its backoff.
    bool isMirrorFailed(int mirror) const;
    void markMirrorFailed(int mirror);
    MirrorPool &pool() { return health; }
    const MirrorPool &pool() const { return health; }
    // The mirror a stream on current should fetch a file of bytes from:
    // the healthy one expected to finish it first, current on a tie or
    // while nothing is measured; -1 when no mirror is usable.
    int chooseMirror(int current, qint64 bytes) const;

    int slotCount() const { return static_cast<int>(streamSlots.size()); }
    StreamSlot &slot(int stream) { return *streamSlots[static_cast<size_t>(stream)]; }
    const StreamSlot &slot(int stream) const { return *streamSlots[static_cast<size_t>(stream)]; }
    // The stream object of a slot, or null for no such slot.
    SingleFileDownloadStream *streamObject(int stream) const;
    int mirrorOf(int stream) const;
    bool isAnyStreamBound() const;

    // The first healthy mirror at or after start, wrapping round; -1 when
    // every mirror has failed.
    static int healthyMirrorFrom(const QVector<bool> &failed, int start);
    // The mirror for each stream not bound yet (-1 for bound ones, and for
    // all when every mirror has failed): the healthy mirrors in turn.
    static QVector<int> planBindings(const QVector<int> &boundMirrors, const QVector<bool> &failed);

    // Connects the stream of a slot to a mirror, with a new stream object
    // when the scheme needs one (streamCreated comes before it is used).
    // Returns why it cannot, for an unsupported scheme.
    QString bind(int stream, int mirror);
    // Binds the streams not bound yet as planBindings says; returns the
    // streams whose bind() failed with the texts, in order.
    QVector<QPair<int, QString>> bindIdleStreams();
    // Takes the stream off its mirror, its file back to the pool; returns
    // the mirror chosen for it to go to, or -1.
    int leaveMirror(int stream, Leave reason);
    // The fastest healthy mirror other than except, else a random healthy
    // one, so that moving streams spread, else a usable one; -1 for none.
    int drawMirror(int except = -1) const;

    enum class Handout {
        Assigned,
        NoneLeft, // the stream shut down
        Broken,   // the list has no such entry
    };
    Handout assignNextFile(int stream);
    // The length of the file assignNextFile would hand out, -1 for none.
    qint64 nextFileSize();
    // The stream's file, or its part of a file, goes back to the pool.
    void releaseFile(int stream);
    // Counts what the streams received since the last call towards their
    // mirrors' health.
    void noteDeliveries();
    // Divides the speed limit among the streams fetching a file right now.
    void shareMaxSpeed();
    // Bytes received of the files being fetched.
    quint64 bytesInFlight() const;
    void cancelAll();
    // What the stream objects still emit reaches receiver no more.
    void disconnectStreams(QObject *receiver);

signals:
    void message(const QString &text);
    void streamCreated(int stream);

private:
    QVector<SessionSettings::Mirror> mirrorList;
    MirrorPool health;
    // When noteDeliveries() last looked: a first byte seen now came after it.
    qint64 lastNoteMs = -1;
    std::vector<std::unique_ptr<StreamSlot>> streamSlots;
    MarkedFileList *files = nullptr;
    Substitute substitute;
    SegmentPlan *segments = nullptr;
    QString downloadDirectory;
    QString proxy;
    TransferSettings transferSettings;
    qint64 maxSpeed = 0;
};

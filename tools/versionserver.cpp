/*
 * Answers a fixed two-byte UDP request with the current version text, on one socket and one thread
 * for each configured worker. listen() binds the sockets, start() runs serve() on each, and stop()
 * wakes and joins them. The text is shared: `answer` changes under sourceLock, and a generation
 * number tells a worker when its private copy is out of date. Workers only add to the counters of
 * dropped and failed datagrams; tick() logs and clears them.
 */
#include "tools/versionserver.h"

#include "tools/serverlog.h"
#include "tools/sourcelimiter.h"
#include "tools/versionsource.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace
{

const char request[2] = {'2', '\0'};
constexpr int batchSize = 64;
// Room for a request and a little more, so that the length of a longer
// datagram shows without keeping it.
constexpr int datagramRoom = 64;

std::int64_t monotonicNs()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

VersionServer::VersionServer(VersionSource *source, ServerLog *log, const Settings &settings)
    : source(source), log(log), settings(settings),
      limiter(new SourceLimiter(settings.rate, settings.burst, settings.threads > 1)),
      answer(source->text())
{
}

VersionServer::~VersionServer()
{
    stop();
}

QString VersionServer::listen(const QString &address, quint16 port)
{
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr) != 1)
        return QStringLiteral("\"%1\" is not an IPv4 address").arg(address);

    // Workers use the raw descriptors of these sockets, so they must be stopped before listen() is
    // called again.
    sockets.clear();
    const int count = settings.threads < 1 ? 1 : settings.threads;
    for (int index = 0; index < count; ++index) {
        auto socket = std::make_unique<FileDescriptor>(
            ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!socket->isValid())
            return QStringLiteral("cannot create a UDP socket: %1").arg(errorText(errno));
        const int on = 1;
        // One socket per thread on one port; the kernel spreads the sources.
        if (count > 1 && ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            return QStringLiteral("cannot share the port among threads: %1").arg(errorText(errno));
        // A burst of queries waits here while the thread is busy; beyond
        // net.core.rmem_max only with CAP_NET_ADMIN.
        const int wanted = settings.receiveBuffer;
        if (::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
            ::setsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        // Linux reports twice the size that was set, since it counts its own bookkeeping in.
        socklen_t optionLength = sizeof grantedBuffer;
        ::getsockopt(socket->get(), SOL_SOCKET, SO_RCVBUF, &grantedBuffer, &optionLength);

        if (::bind(socket->get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            // Saved first, because closing the sockets may overwrite errno.
            const int error = errno;
            sockets.clear();
            return QStringLiteral("cannot listen on %1:%2: %3")
                .arg(address)
                .arg(ntohs(local.sin_port))
                .arg(errorText(error));
        }
        // Writes the bound address back into `local`, which the next round binds to. With port 0
        // the kernel picks one for the first socket, say 40000, and the others then join 40000
        // instead of getting ports of their own.
        socklen_t length = sizeof local;
        ::getsockname(socket->get(), reinterpret_cast<sockaddr *>(&local), &length);
        sockets.push_back(std::move(socket));
    }
    boundPort = ntohs(local.sin_port);
    return QString();
}

void VersionServer::start()
{
    // A fresh event for each start: the one used by an earlier stop() would still be readable and
    // end the new workers at once.
    stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stopping = false;
    for (const auto &socket : sockets)
        workers.emplace_back(&VersionServer::serve, this, socket->get());
}

void VersionServer::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (workers.empty())
        return;
    stopping = true;
    // The workers poll this event but do not read it, so it stays readable and one write wakes
    // them all.
    const std::uint64_t one = 1;
    if (::write(stopEvent.get(), &one, sizeof one) < 0) {
        // The flag alone ends the workers at their next datagram.
    }
    for (std::thread &worker : workers)
        worker.join();
    workers.clear();
}

void VersionServer::tick()
{
    // Also without queries, a changed file shows in the log.
    QByteArray text;
    // The copy is thrown away; the call is made for the refresh and its log line.
    std::uint64_t generation = 0;
    takeAnswer(text, generation);

    // Reading and clearing are one step, so a datagram counted meanwhile goes into the next report
    // instead of being lost.
    const std::uint64_t junk = malformed.exchange(0);
    if (junk > 0)
        log->line(QStringLiteral("%1 malformed datagrams dropped").arg(junk));
    const std::uint64_t over = limited.exchange(0);
    if (over > 0)
        log->line(QStringLiteral("%1 queries over the rate of their source dropped").arg(over));
    // The count covers all failures since the last report, but the reason is that of the latest
    // one.
    const std::uint64_t lost = failed.exchange(0);
    if (lost > 0)
        log->line(QStringLiteral("%1 answers failed: %2").arg(lost).arg(errorText(lastError)));
}

void VersionServer::takeAnswer(QByteArray &text, std::uint64_t &generation)
{
    // Only one thread refreshes at a time; the others do not wait for it and go on with the text
    // they have.
    if (source->fromFile() && sourceLock.try_lock()) {
        const QString note = source->refresh();
        // The generation rises only when the text differs, so a refresh that changes nothing costs
        // the workers no copy.
        if (source->text() != answer) {
            answer = source->text();
            answerGeneration.fetch_add(1, std::memory_order_release);
        }
        sourceLock.unlock();
        if (!note.isEmpty())
            log->line(note);
    }
    // The usual case, an unchanged text, is settled without the lock. When it did change, text and
    // number are read under one lock, so that they belong together.
    if (answerGeneration.load(std::memory_order_acquire) != generation) {
        const std::lock_guard<std::mutex> guard(sourceLock);
        text = answer;
        generation = answerGeneration.load(std::memory_order_relaxed);
    }
}

void VersionServer::serve(int socket)
{
    mmsghdr in[batchSize];
    iovec inVector[batchSize];
    char inData[batchSize][datagramRoom];
    sockaddr_in peers[batchSize];
    mmsghdr out[batchSize];
    iovec outVector;
    int answered[batchSize];
    std::memset(in, 0, sizeof in);
    std::memset(out, 0, sizeof out);
    for (int i = 0; i < batchSize; ++i) {
        inVector[i] = {inData[i], datagramRoom};
        in[i].msg_hdr.msg_iov = &inVector[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &peers[i];
    }
    QByteArray text;
    std::uint64_t generation = 0;
    std::string lines;

    // There is no timeout: a worker sleeps until a datagram or the stop event arrives.
    pollfd waits[2] = {{socket, POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
    while (!stopping.load(std::memory_order_relaxed)) {
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        if (waits[1].revents != 0)
            break;
        while (!stopping.load(std::memory_order_relaxed)) {
            // The kernel overwrites this length with that of the address it stored, so it has to
            // be set again before each receive.
            for (int i = 0; i < batchSize; ++i)
                in[i].msg_hdr.msg_namelen = sizeof peers[i];
            // With MSG_TRUNC, msg_len tells the real length of a datagram: one of 200 bytes shows
            // 200 although 64 were kept, and fails the length test below.
            const int got = ::recvmmsg(socket, in, batchSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break; // EAGAIN: drained; other errors concern one datagram only
            }
            // Done once for the batch, so up to 64 answers share one text and one time.
            takeAnswer(text, generation);
            const std::int64_t nowNs = monotonicNs();
            int queued = 0;
            std::uint64_t junk = 0;
            std::uint64_t over = 0;
            // Built again for each batch, since takeAnswer() may have replaced the text. All
            // answers point to this one vector, and sending only reads from it.
            outVector = {const_cast<char *>(text.constData()), std::size_t(text.size())};
            for (int i = 0; i < got; ++i) {
                if (in[i].msg_len != sizeof request ||
                    std::memcmp(inData[i], request, sizeof request) != 0 ||
                    in[i].msg_hdr.msg_namelen != sizeof peers[i]) {
                    ++junk;
                    continue;
                }
                if (text.isEmpty() || !limiter->allow(peers[i].sin_addr.s_addr, nowNs)) {
                    ++over;
                    continue;
                }
                msghdr &header = out[queued].msg_hdr;
                header.msg_name = &peers[i];
                header.msg_namelen = sizeof peers[i];
                header.msg_iov = &outVector;
                header.msg_iovlen = 1;
                // Links an answer to its query: if the second of three datagrams is malformed,
                // `answered` holds 0 and 2 for the two answers.
                answered[queued++] = i;
            }
            int sent = 0;
            std::uint64_t lost = 0;
            // sendmmsg may send fewer than asked and fails only when the first one cannot go, so
            // the culprit is at `done`. Of five answers, two go out, the third fails and is marked
            // -1, and the loop goes on with the last two. A full send buffer counts as such a
            // failure, as the socket does not block.
            for (int done = 0; done < queued;) {
                const int now = ::sendmmsg(socket, out + done, queued - done, 0);
                if (now < 0) {
                    if (errno == EINTR)
                        continue;
                    // One answer cannot go: count it and send the rest.
                    lastError.store(errno, std::memory_order_relaxed);
                    ++lost;
                    answered[done] = -1;
                    ++done;
                    continue;
                }
                done += now;
                sent += now;
            }
            // Added once per batch, which spares the threads an atomic operation on shared memory
            // for each datagram.
            if (junk > 0)
                malformed.fetch_add(junk, std::memory_order_relaxed);
            if (over > 0)
                limited.fetch_add(over, std::memory_order_relaxed);
            if (lost > 0)
                failed.fetch_add(lost, std::memory_order_relaxed);
            if (!settings.quiet && sent > 0) {
                char stamp[32];
                const std::size_t stampLength = ServerLog::stamp(stamp);
                lines.clear();
                for (int k = 0; k < queued; ++k) {
                    if (answered[k] < 0)
                        continue;
                    const sockaddr_in &peer = peers[answered[k]];
                    char address[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
                    char line[160];
                    const int length =
                        std::snprintf(line, sizeof line, " %s:%u answered \"%s\"\n", address,
                                      unsigned(ntohs(peer.sin_port)), text.constData());
                    lines.append(stamp, stampLength);
                    lines.append(line, std::size_t(length));
                }
                // Failed answers got no line, so `sent` is the number of lines, which the log
                // needs for its count if it drops the block.
                log->append(lines.data(), lines.size(), std::size_t(sent));
            }
            // A batch that is not full means the socket was drained, so the thread returns to poll
            // without another receive.
            if (got < batchSize)
                break;
        }
    }
}

/*
 * Carries signals into the event loop through a pipe: the handler writes one byte, a socket
 * notifier wakes readPipe, and that emits received. Pipe and former handlers are process-wide,
 * hence one watching object at a time.
 */
#include "app/stopsignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr std::array<int, 3> watched{SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the event loop; -1 while nobody watches.
int pipeEnds[2] = {-1, -1};
struct sigaction previous[watched.size()];

extern "C" void onSignal(int signalNumber)
{
    // The signal may interrupt code that is about to read errno, and write can change it.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a stop: this one may be lost.
    (void)!::write(pipeEnds[1], &number, 1);
    errno = savedErrno;
}

void closePipe()
{
    for (int &end : pipeEnds) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
}
} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    Q_ASSERT(pipeEnds[0] < 0);
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and readPipe's loop ends
    // when the pipe is empty. The pipe has to exist before the handlers are installed, as they
    // write to it.
    if (pipeEnds[0] >= 0 || ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that a signal interrupts resume where the system supports it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < watched.size(); ++i)
        (void)::sigaction(watched[i], &action, &previous[i]);
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);
}

StopSignals::~StopSignals()
{
    // Without a notifier this object installed no handlers, and the pipe may belong to another
    // one.
    if (!notifier)
        return;
    // The order matters: old handlers first, so that no signal writes to a closed descriptor, then
    // the notifier, and last the pipe it watches.
    for (std::size_t i = 0; i < watched.size(); ++i)
        (void)::sigaction(watched[i], &previous[i], nullptr);
    delete notifier;
    closePipe();
}

void StopSignals::readPipe()
{
    unsigned char numbers[16];
    ssize_t count;
    // Empties the pipe, up to 16 numbers a pass; two signals that came close together are emitted
    // one by one, in the order written.
    while ((count = ::read(pipeEnds[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit received(numbers[i]);
    }
}

QString StopSignals::nameOf(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

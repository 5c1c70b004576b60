// Benchmark of kvl-versiond on the loopback, run by hand: prints each figure
// beside its target. A batch echo server in this program is the reference
// for what one core can answer; the load generator is a closed loop of 128
// outstanding queries.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Puts the same UDP load on kvl-versiond and on an echo thread, then prints the answers counted.
// closedLoop(), burst() and flood() take just a port, so they work alike on an EchoServer or a
// Daemon, and the traffic of both sides goes through Socket. Each server lives in a block of its
// own in main(), so it is stopped before the next one starts and competes for the cores. A failed
// bind or start ends the program with status 1, while a missed target shows only in the printed
// row.
extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;
// Both bytes go out, the terminating NUL included, as the senders use sizeof query.
const char query[2] = {'2', '\0'};
constexpr int batch = 64;

// Owns one UDP descriptor. It can be neither copied nor moved, so that no two objects close the
// same descriptor; lists hold it by unique_ptr.
struct Socket {
    int fd = -1;
    explicit Socket(const char *from = "127.0.0.1", int port = 0)
    {
        // A failed socket() leaves -1 here, on which bind fails as well, so both errors end at the
        // check below. Port 0 makes the kernel choose a free port, which port() reads back.
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in local = address(from, port);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            std::perror("bind");
            std::exit(1);
        }
        // 4 << 20 is 4 MiB, to queue answers while the reader is busy. Forcing the size needs
        // CAP_NET_ADMIN; without it the call fails and the default size stays.
        const int room = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    static sockaddr_in address(const char *text, int port)
    {
        sockaddr_in result = {};
        result.sin_family = AF_INET;
        result.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &result.sin_addr);
        return result;
    }
    int port() const
    {
        sockaddr_in local = {};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        return ntohs(local.sin_port);
    }
    void send(int port) const
    {
        const sockaddr_in to = address("127.0.0.1", port);
        ::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // Sends `count` queries in batches; how many went.
    int sendMany(int port, int count) const
    {
        sockaddr_in to = address("127.0.0.1", port);
        // Every datagram is the same query to the same place, so all headers can share one address
        // and one buffer. Sending only reads the buffer, which is why the const can be cast away.
        iovec vector = {const_cast<char *>(query), sizeof query};
        mmsghdr messages[batch] = {};
        for (mmsghdr &message : messages) {
            message.msg_hdr.msg_name = &to;
            message.msg_hdr.msg_namelen = sizeof to;
            message.msg_hdr.msg_iov = &vector;
            message.msg_hdr.msg_iovlen = 1;
        }
        int sent = 0;
        // A call may take fewer messages than offered, so the loop goes on with the rest: 1,000
        // queries need at least 15 batches of 64 and one of 40. An error ends it, and the caller
        // gets the number sent so far.
        while (sent < count) {
            const int now = ::sendmmsg(fd, messages, std::min(batch, count - sent), 0);
            if (now <= 0)
                break;
            sent += now;
        }
        return sent;
    }
    // Receives what is there, waiting up to `ms` for the first; how many.
    int receiveMany(int ms) const
    {
        pollfd wait = {fd, POLLIN, 0};
        // A timeout (0) and an error (-1) both count as nothing received. With ms at 0 this only
        // looks at the queue.
        if (::poll(&wait, 1, ms) != 1)
            return 0;
        // Longer answers are cut to 64 bytes, which does no harm as just their number is used.
        char data[batch][64];
        iovec vectors[batch];
        mmsghdr messages[batch] = {};
        for (int i = 0; i < batch; ++i) {
            vectors[i] = {data[i], sizeof data[i]};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // Without MSG_DONTWAIT the call would block until 64 datagrams had come. Errors become 0
        // because callers add the result to their totals.
        const int got = ::recvmmsg(fd, messages, batch, MSG_DONTWAIT, nullptr);
        return got < 0 ? 0 : got;
    }
};

// The reference: what a server that only echoes, in batches, answers.
class EchoServer
{
public:
    EchoServer() : thread(&EchoServer::run, this) {}
    ~EchoServer()
    {
        // The thread must be joined before the members go, since run() uses the socket until its
        // last round.
        stopping = true;
        thread.join();
    }
    int port() const { return socket.port(); }

private:
    void run()
    {
        // A receive gives up after 100,000 microseconds, so run() sees `stopping` within about 0.1
        // s even when no queries come.
        const timeval wait = {0, 100000};
        ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char data[batch][64];
        iovec vectors[batch];
        sockaddr_in peers[batch];
        mmsghdr messages[batch] = {};
        while (!stopping) {
            // Set up anew each round: the kernel overwrites msg_namelen, and iov_len was cut to
            // the length of the last datagram below.
            for (int i = 0; i < batch; ++i) {
                vectors[i] = {data[i], sizeof data[i]};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &peers[i];
                messages[i].msg_hdr.msg_namelen = sizeof peers[i];
            }
            // Blocks for the first datagram only, then adds those already queued. A timeout gives
            // -1 and leads back to the test of `stopping`.
            const int got = ::recvmmsg(socket.fd, messages, batch, MSG_WAITFORONE, nullptr);
            if (got <= 0)
                continue;
            // The headers now serve for the answers: msg_name already holds the sender, and the
            // length shrinks from 64 to what arrived, so that a 2-byte query gets 2 bytes back.
            for (int i = 0; i < got; ++i)
                vectors[i].iov_len = messages[i].msg_len;
            for (int sent = 0; sent < got;) {
                const int now = ::sendmmsg(socket.fd, messages + sent, got - sent, 0);
                // A message that can't be sent is skipped, or the loop would try it forever.
                sent += now > 0 ? now : 1;
            }
        }
    }

    // The order of these members matters: they are initialised from the top, so the socket and the
    // flag exist before the thread starts run().
    Socket socket;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// kvl-versiond as a process on a free port, its log on /dev/null.
class Daemon
{
public:
    // Returns only once the process has answered a query, so the load never meets a server that is
    // still starting.
    explicit Daemon(std::vector<std::string> arguments)
    {
        {
            // Finds a free port; the inner block closes the probe again so that the daemon can
            // bind that port.
            Socket probe;
            port = probe.port();
        }
        // The program path has to come first, as argv[0]. The caller's options follow the fixed
        // ones, for example --versions 1234,56,78 --quiet --rate 0.
        arguments.insert(arguments.begin(), {KVL_VERSIOND, "--port", std::to_string(port),
                                             "--versions", "1234,56,78"});
        // These pointers lead into the strings of `arguments`, which must stay unchanged until the
        // spawn. The list has to end with a null pointer.
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 1 is redirected; error output still reaches the terminal of the
        // benchmark.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        // The load functions do not use this address, so the startup queries don't count towards
        // the rate of a measured source.
        Socket probe("127.0.0.9");
        // 100 tries of 50 ms each give the daemon about 5 seconds to start.
        for (int attempt = 0; attempt < 100; ++attempt) {
            probe.send(port);
            if (probe.receiveMany(50) > 0)
                return;
        }
        std::fprintf(stderr, "kvl-versiond does not answer\n");
        std::exit(1);
    }
    // Waiting for the exit keeps the old process from taking time from the next measurement, and
    // leaves no zombie.
    ~Daemon()
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    int port = 0;
    pid_t pid = -1;
};

// Answers per second to 128 outstanding queries: 4 threads of 4 sockets
// with 8 queries each in flight, every answer followed by a new query.
double closedLoop(int port, double seconds)
{
    constexpr int threads = 4, socketsPerThread = 4, window = 8;
    std::atomic<long> answers{0};
    std::atomic<bool> counting{false}, stopping{false};
    std::vector<std::thread> generators;
    for (int t = 0; t < threads; ++t) {
        // The lambda refers to locals of closedLoop(), so every thread must be joined before the
        // function returns.
        generators.emplace_back([&] {
            std::vector<std::unique_ptr<Socket>> sockets;
            pollfd waits[socketsPerThread];
            for (int s = 0; s < socketsPerThread; ++s) {
                sockets.push_back(std::make_unique<Socket>());
                // The first 8 queries open the window; after that, sending is driven by the
                // answers.
                sockets.back()->sendMany(port, window);
                waits[s] = {sockets.back()->fd, POLLIN, 0};
            }
            // Counted per thread and added once at the end, so that the threads don't contend for
            // one atomic while measuring.
            long local = 0;
            while (!stopping) {
                // 20 ms without any answer means the windows are taken as lost. The timeout also
                // lets the thread notice `stopping` when the server is silent.
                if (::poll(waits, socketsPerThread, 20) == 0) {
                    // Lost on the way: top the windows up again.
                    for (auto &socket : sockets)
                        socket->sendMany(port, window);
                    continue;
                }
                for (int s = 0; s < socketsPerThread; ++s) {
                    if (!waits[s].revents)
                        continue;
                    const int got = sockets[s]->receiveMany(0);
                    // As many new queries as answers, for example 5 for 5, keep the number in
                    // flight constant.
                    sockets[s]->sendMany(port, got);
                    if (counting)
                        local += got;
                }
            }
            answers += local;
        });
    }
    // The first 300 ms are left out of the figure, as threads and sockets are still being set up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    // Divides by the time measured, since a sleep may last longer than asked.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The total is complete only after the joins, because each thread adds its count as it ends.
    stopping = true;
    for (std::thread &generator : generators)
        generator.join();
    return answers / elapsed;
}

// Share of `count` simultaneous queries answered: from one socket, or from
// as many source addresses.
double burst(int port, int count, bool manySources)
{
    std::vector<std::unique_ptr<Socket>> sockets;
    if (manySources) {
        for (int i = 0; i < count; ++i) {
            char from[32];
            std::snprintf(from, sizeof from, "127.1.%d.%d", i / 250, 1 + i % 250);
            sockets.push_back(std::make_unique<Socket>(from));
        }
        for (auto &socket : sockets)
            socket->send(port);
    } else {
        sockets.push_back(std::make_unique<Socket>());
        sockets.back()->sendMany(port, count);
    }
    int answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::vector<pollfd> waits;
    for (auto &socket : sockets)
        waits.push_back({socket->fd, POLLIN, 0});
    while (answered < count && Clock::now() < deadline) {
        // 200 ms of silence ends the wait before the 2 second deadline; what is outstanding then
        // counts as lost.
        if (::poll(waits.data(), waits.size(), 200) <= 0)
            break;
        // One socket yields up to 64 answers per pass, so a burst from a single socket takes
        // several passes.
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents)
                answered += sockets[i]->receiveMany(0);
        }
    }
    return 100.0 * answered / count;
}

// lostPercent is about the normal clients alone; the two counters are about the flooder alone.
struct FloodResult {
    double lostPercent;
    long floodSent;
    long floodAnswered;
};

// A flooding source on 127.0.0.2 beside 16 normal clients on other addresses
// that ask 15 times a second each, within the default rate of 20.
FloodResult flood(int port, double seconds)
{
    std::atomic<bool> stopping{false};
    std::atomic<long> floodSent{0}, floodAnswered{0};
    std::thread flooder([&] {
        Socket socket("127.0.0.2");
        long sent = 0, answered = 0;
        while (!stopping) {
            // Sends the next batch whether or not answers came, unlike closedLoop(), and empties
            // its queue in between.
            sent += socket.sendMany(port, batch);
            int got;
            while ((got = socket.receiveMany(0)) > 0)
                answered += got;
        }
        // Collects late answers until 100 ms pass without one. The totals are stored after that
        // and read by flood() after the join.
        int got;
        while ((got = socket.receiveMany(100)) > 0)
            answered += got;
        floodSent = sent;
        floodAnswered = answered;
    });
    std::vector<std::unique_ptr<Socket>> clients;
    for (int i = 0; i < 16; ++i) {
        char from[32];
        std::snprintf(from, sizeof from, "127.0.2.%d", i + 1);
        clients.push_back(std::make_unique<Socket>(from));
    }
    long asked = 0, answered = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto round = Clock::now();
        for (auto &client : clients)
            client->send(port);
        asked += clients.size();
        const auto deadline = round + std::chrono::milliseconds(60);
        for (auto &client : clients) {
            // The 60 ms are shared by all 16 clients, so a lost answer can use up the time of
            // those after it, which then only look at their queues. The value is held at 0 because
            // poll would wait forever on a negative one.
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            answered += client->receiveMany(left > 0 ? left : 0);
        }
        // Counted from the start of the round, so time spent waiting for answers doesn't lower the
        // rate: 66,667 microseconds make 15 rounds, or 240 queries, a second.
        std::this_thread::sleep_until(round + std::chrono::microseconds(66667));
    }
    stopping = true;
    flooder.join();
    // In 3 seconds about 720 queries are asked, so 7 lost (0.97%) meet a limit of 1% and 8 (1.11%)
    // miss it.
    return {100.0 * (asked - answered) / asked, floodSent, floodAnswered};
}

void row(const char *name, const std::string &figure, const char *target, bool met)
{
    std::printf("%-52s %-26s %-14s %s\n", name, figure.c_str(), target, met ? "met" : "MISSED");
}

// The pattern must take exactly one double; text beyond 63 characters is cut.
std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files;
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, as burst() holds 1,000 sockets open at once.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::printf("%-52s %-26s %-14s\n", "case", "measured", "target");
    double echo = 0, served = 0, logged = 0;
    // Alternated, best of two, so that a busy moment of the machine does not
    // fall on one side only.
    for (int round = 0; round < 2; ++round) {
        {
            EchoServer server;
            echo = std::max(echo, closedLoop(server.port(), seconds));
        }
        {
            Daemon daemon({"--quiet", "--rate", "0"});
            served = std::max(served, closedLoop(daemon.port, seconds));
        }
    }
    {
        Daemon daemon({"--rate", "0"});
        logged = closedLoop(daemon.port, seconds);
    }
    std::printf("%-52s %.0f answers/s\n", "batch echo server, 1 thread (reference)", echo);
    // With an echo figure of 500,000/s, for example, the daemon needs 400,000/s.
    row("kvl-versiond --threads 1 --quiet --rate 0",
        format("%.0f/s", served) + format(" = %.2fx echo", served / echo), ">= 0.80x",
        served >= 0.8 * echo);
    // Has no target, so `true` is passed and the row can't read as missed.
    row("kvl-versiond --threads 1 --rate 0, log on /dev/null",
        format("%.0f/s", logged) + format(" = %.2fx echo", logged / echo), "-", true);
    {
        Daemon daemon({"--quiet", "--threads", "4", "--rate", "0"});
        const double four = closedLoop(daemon.port, seconds);
        row("kvl-versiond --threads 4 --quiet --rate 0",
            format("%.0f/s", four) + format(" = %.2fx echo", four / echo), "-", true);
    }
    {
        // The default rate stays in force here, since each address sends a single query per burst.
        Daemon daemon({"--quiet"});
        // Starts at the highest share, so std::min keeps the lowest round: 99.8, 99.1 and 100 give
        // 99.1.
        double worst = 100;
        for (int round = 0; round < 3; ++round)
            worst = std::min(worst, burst(daemon.port, 1000, true));
        row("1,000 at once from 1,000 addresses (worst of 3)", format("%.1f%% answered", worst),
            ">= 99%", worst >= 99);
    }
    {
        Daemon daemon({"--quiet", "--rate", "0"});
        double worst = 100;
        for (int round = 0; round < 3; ++round)
            worst = std::min(worst, burst(daemon.port, 1000, false));
        row("1,000 at once from one socket, --rate 0 (worst of 3)",
            format("%.1f%% answered", worst), ">= 99%", worst >= 99);
    }
    {
        Daemon daemon({"--quiet"});
        // The flood runs one second longer than the other loads; the rate printed below must
        // divide by the same seconds + 1.
        const FloodResult result = flood(daemon.port, seconds + 1);
        row("normal clients beside one flooding source", format("%.2f%% lost", result.lostPercent),
            "<= 1%", result.lostPercent <= 1);
        std::printf("%-52s %ld sent, %ld answered (%.0f/s)\n", "  the flooding source",
                    result.floodSent, result.floodAnswered, result.floodAnswered / (seconds + 1));
    }
    return 0;
}

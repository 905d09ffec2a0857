// The socket work of one Subscribe item and nothing else, as the same-work anchor of the Subscribe
// bench: COUNT loopback TCP connections, each sent a 215-byte item every 16 ms from WORKERS
// threads (connections dealt out in turn, each thread waking on 4 ms boundaries for all its
// connections due), and each item answered by its reader with a 26-byte acknowledgement, as a
// grpc client answers a DATA frame with a WINDOW_UPDATE pair. The sender takes the
// acknowledgements with a non-blocking read before each item. Printed: items per second and the
// sending threads' CPU per item in microseconds (each thread's CPU clock); the readers' CPU is not
// counted, as the bench does not count its client's.
// Usage: socket_floor COUNT [seconds=10] [workers=cores]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kItemBytes = 215;
constexpr std::size_t kAckBytes = 26;
constexpr auto kPeriod = std::chrono::milliseconds(16);
constexpr auto kSlot = std::chrono::milliseconds(4);

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A connected pair over loopback TCP: {the server's end, the client's end}.
std::pair<int, int> tcp_pair(int listener, sockaddr_in addr) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int server = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {server, client};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: socket_floor COUNT [seconds=10] [workers=cores]\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    const int workers = argc > 3 ? std::atoi(argv[3]) : std::max(2u, std::thread::hardware_concurrency());

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 256) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < count; ++i) pairs.push_back(tcp_pair(listener, addr));

    std::atomic<bool> stop{false};
    std::atomic<long long> items{0};
    std::vector<std::thread> readers;
    for (auto [server, client] : pairs) {
        readers.emplace_back([client = client, &stop] {
            char buf[4096];
            const std::string ack(kAckBytes, '\0');
            while (!stop.load()) {
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) return;
                ::send(client, ack.data(), ack.size(), MSG_NOSIGNAL);
            }
        });
    }

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<double> cpu(std::size_t(workers), 0.0);
    std::vector<std::thread> senders;
    for (int w = 0; w < workers; ++w) {
        senders.emplace_back([&, w] {
            // This worker's connections, each with its own phase on the 16 ms grid.
            struct Stream {
                int fd;
                std::chrono::steady_clock::time_point next;
            };
            std::vector<Stream> mine;
            for (int i = w; i < count; i += workers)
                mine.push_back({pairs[std::size_t(i)].first, start + (kPeriod * i) / count});
            const std::string item(kItemBytes, 'x');
            char acks[4096];
            const double cpu0 = thread_cpu_seconds();
            for (;;) {
                auto now = std::chrono::steady_clock::now();
                if (now >= end || mine.empty()) break;
                auto earliest = end;
                for (auto& s : mine) {
                    if (s.next <= now) {
                        while (::recv(s.fd, acks, sizeof acks, MSG_DONTWAIT) > 0) {
                        }
                        ::send(s.fd, item.data(), item.size(), MSG_NOSIGNAL);
                        items.fetch_add(1, std::memory_order_relaxed);
                        s.next += kPeriod;
                        if (s.next <= now) s.next = now + kPeriod;
                    }
                    earliest = std::min(earliest, s.next);
                }
                // Up to the first slot boundary at or after the earliest deadline.
                auto slots = (earliest.time_since_epoch() + kSlot - std::chrono::nanoseconds(1)) / kSlot;
                std::this_thread::sleep_until(std::chrono::steady_clock::time_point(slots * kSlot));
            }
            cpu[std::size_t(w)] = thread_cpu_seconds() - cpu0;
        });
    }
    for (auto& t : senders) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (auto [server, client] : pairs) {
        ::shutdown(server, SHUT_RDWR);
        ::close(server);
    }
    for (auto& t : readers) t.join();
    for (auto [server, client] : pairs) ::close(client);

    double total = 0;
    for (double c : cpu) total += c;
    const double n = double(items.load());
    std::printf("socket floor: %d connections, %.0f items/s, %.1f us of sender CPU per item, %.2f %% of a core\n",
                count, n / elapsed, n > 0 ? 1e6 * total / n : 0.0, 100 * total / elapsed);
    return 0;
}

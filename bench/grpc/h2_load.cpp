// A small HTTP/2 load client for machines without h2load, taking the part of h2load's command line
// that run_bench.py uses and printing the lines it reads:
//   h2_load -c CONNECTIONS -t THREADS -m STREAMS -n REQUESTS [-d BODY_FILE] [-H "name: value"]...
//           [--log-file FILE] http://HOST:PORT/PATH
// One thread per connection (THREADS is accepted and ignored), each keeping STREAMS requests in
// flight on a blocking socket until its share of REQUESTS is answered. A POST with BODY_FILE's
// bytes when -d is given, a GET otherwise. A request succeeded when it ended with :status 200 and,
// where there is one, grpc-status 0 (h2load counts any 2xx, also a call refused with a gRPC
// status). The log gets one line per request, as h2load writes it: "start_us status latency_us".
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Loads an HTTP/2 server with a fixed number of requests and reports the rate, the successes and,
// if asked, a line per request. The command line becomes one Options object that the threads only
// read, and main divides the requests among Connection objects, each owned by one thread. That
// thread submits requests, flushes them and feeds what it receives to nghttp2, whose callbacks run
// inside those calls and update the same Connection, so no locking is needed. Main reads the
// results only after joining the threads.
struct Options {
    int connections = 1;
    int streams = 1;
    long requests = 1;
    std::string body, log_file, host, port, path;
    bool post = false;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The start is wall-clock time since the epoch, while the latency is measured on the steady clock,
// so a clock adjustment during the run cannot distort it.
struct Record {
    long long start_us;
    int status;
    long long latency_us;
};

// One request in flight. grpc_ok starts true so that a plain HTTP answer, which has no
// grpc-status, can still succeed; status stays 0 if no response headers arrive.
struct Stream {
    Clock::time_point start;
    std::size_t body_sent = 0;
    int status = 0;
    bool grpc_ok = true;
};

// The session's callbacks receive a pointer to this object, so it must not move while its thread
// runs. The size of open is the number of requests in flight, and done counts closed streams
// whether or not they succeeded.
struct Connection {
    const Options* options = nullptr;
    long quota = 0;
    long submitted = 0, done = 0, succeeded = 0;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::unordered_map<int32_t, Stream> open;
    std::vector<Record> records;
    std::string error;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "h2_load: %s\nusage: h2_load -c N -t N -m N -n N [-d FILE] [-H 'k: v']... "
                         "[--log-file FILE] http://HOST:PORT/PATH\n", why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves the outer loop's index past it, so each option must
        // call it exactly once, even -t, whose value is dropped.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("no value after " + a).c_str());
            return argv[++i];
        };
        // atoi and atol give 0 for text that is not a number, which the check after the loop
        // rejects.
        if (a == "-c") o.connections = std::atoi(value().c_str());
        else if (a == "-t") value();
        else if (a == "-m") o.streams = std::atoi(value().c_str());
        else if (a == "-n") o.requests = std::atol(value().c_str());
        else if (a == "--log-file") o.log_file = value();
        else if (a == "-d") {
            std::ifstream f(value(), std::ios::binary);
            if (!f) usage("cannot read the body file");
            o.body.assign(std::istreambuf_iterator<char>(f), {});
            o.post = true;
        } else if (a == "-H") {
            std::string h = value();
            // The search starts at index 1 so that a name's own leading colon is not taken as the
            // separator. Only the first colon after that splits: "x-a: b: c" gives "x-a" and "b:
            // c".
            auto colon = h.find(':', 1);
            if (colon == std::string::npos) usage("a header needs 'name: value'");
            std::string name = h.substr(0, colon), v = h.substr(colon + 1);
            // HTTP/2 requires header names in lower case.
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // A value of spaces alone finds no other character, and erasing up to npos then leaves
            // it empty.
            v.erase(0, v.find_first_not_of(' '));
            o.headers.emplace_back(name, v);
        } else if (!a.empty() && a[0] != '-') url = a;
        else usage(("unknown option " + a).c_str());
    }
    if (o.connections < 1 || o.streams < 1 || o.requests < 1) usage("-c, -m and -n must be at least 1");
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) usage("only http:// URLs");
    auto slash = url.find('/', scheme.size());
    std::string authority = url.substr(scheme.size(), slash - scheme.size());
    o.path = slash == std::string::npos ? "/" : url.substr(slash);
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) usage("the URL needs a port");
    o.host = authority.substr(0, colon);
    o.port = authority.substr(colon + 1);
    return o;
}

// Steady time has no epoch, so the age of t is subtracted from the current wall time: a request
// begun 250 us ago gets the wall clock's reading less 250 us.
long long since_epoch_us(Clock::time_point t) {
    auto wall = std::chrono::system_clock::now() - (Clock::now() - t);
    return std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
}

// nghttp2 calls this from flush whenever it can send more of a body. With 20000 bytes and a limit
// of 16384, the first call copies 16384 and the second 3616 with the end flag. An empty body sets
// the flag at once, and without it the stream would never be finished.
ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                  void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->open.find(id);
    if (it == c->open.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string& body = c->options->body;
    size_t n = std::min(length, body.size() - it->second.body_sent);
    std::memcpy(buf, body.data() + it->second.body_sent, n);
    it->second.body_sent += n;
    if (it->second.body_sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// Called for trailers as well as headers, which is how a grpc-status sent after the body is seen.
// A repeated :status overwrites the last one, so an interim 1xx gives way to the final answer.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->open.find(frame->hd.stream_id);
    if (it == c->open.end()) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") it->second.status = std::atoi(std::string(v).c_str());
    else if (n == "grpc-status") it->second.grpc_ok = v == "0";
    return 0;
}

// Runs once a stream has ended, by a full answer or by a reset. Failures count as done too,
// otherwise the loop in run would wait for answers that cannot come.
int on_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->open.find(id);
    if (it == c->open.end()) return 0;
    auto end = Clock::now();
    const Stream& s = it->second;
    c->records.push_back({since_epoch_us(s.start), s.status,
                          std::chrono::duration_cast<std::chrono::microseconds>(end - s.start).count()});
    if (error_code == 0 && s.status == 200 && s.grpc_ok) ++c->succeeded;
    ++c->done;
    // Must come last, as s refers into the entry erased here. It also frees a slot that
    // submit_more fills on the next pass.
    c->open.erase(it);
    return 0;
}

// Tries the resolved addresses in order and keeps the first that connects; returns -1 if the name
// does not resolve or none accepts. The caller owns the descriptor.
int connect_to(const Options& o) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (auto* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        // Turns off Nagle's algorithm, which could hold back small request frames until earlier
        // data is acknowledged and so inflate the latencies.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

void submit_more(Connection& c) {
    const Options& o = *c.options;
    const std::string authority = o.host + ":" + o.port;
    // The pair only points at the strings, so they must outlive the submit call. With no flags set
    // nghttp2 makes its own copies there, and the locals may go afterwards.
    auto nv = [](const std::string& n, const std::string& v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string method = ":method", scheme = ":scheme", path = ":path", auth = ":authority";
    static const std::string post = "POST", get = "GET", http = "http";
    // HTTP/2 wants the pseudo-headers before the regular ones, so the user's headers are appended
    // after these four.
    std::vector<nghttp2_nv> headers{nv(method, o.post ? post : get), nv(scheme, http), nv(path, o.path),
                                    nv(auth, authority)};
    for (const auto& [n, v] : o.headers) headers.push_back(nv(n, v));
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    // With a quota of 10, 8 submitted and 3 of 4 streams open, one request is added and the stream
    // limit then stops the loop.
    while (c.submitted < c.quota && static_cast<int>(c.open.size()) < o.streams) {
        int32_t id = nghttp2_submit_request(c.session, nullptr, headers.data(), headers.size(),
                                            o.post ? &body : nullptr, nullptr);
        if (id < 0) {
            c.error = nghttp2_strerror(id);
            // Lowering the quota lets run finish with the requests already submitted. The rest
            // still count as failed, because main subtracts the successes from the requested
            // total.
            c.quota = c.submitted;
            return;
        }
        // The clock starts at submission, so the latency includes the time a request waits in
        // nghttp2 for the server's stream limit or for the socket. The entry must exist before
        // flush, since read_body looks it up.
        c.open[id].start = Clock::now();
        ++c.submitted;
    }
}

// Writes out all that nghttp2 has queued: requests, body data, and its own acknowledgements. Each
// block is valid only until the next mem_send, so the inner loop sends it completely first, as
// send may take only a part.
bool flush(Connection& c) {
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n < 0) {
            c.error = nghttp2_strerror(static_cast<int>(n));
            return false;
        }
        if (n == 0) return true;
        for (ssize_t off = 0; off < n;) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE
            // would end the whole process and the other connections with it.
            ssize_t w = ::send(c.fd, data + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
                c.error = std::strerror(errno);
                return false;
            }
            off += w;
        }
    }
}

void run(Connection& c) {
    c.fd = connect_to(*c.options);
    if (c.fd < 0) {
        c.error = "cannot connect";
        return;
    }
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
    nghttp2_session_client_new(&c.session, cb, &c);
    // The session keeps its own copy of the callbacks, so this table can go right away.
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 2);
    // The setting above covers single streams only. Stream id 0 means the connection as a whole,
    // whose window starts at 65535 bytes and would otherwise limit the server across all streams.
    nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    std::vector<uint8_t> buf(1 << 16);
    while (c.done < c.quota) {
        submit_more(c);
        if (!flush(c)) break;
        // A failed submission can lower the quota to what is already done. With nothing in flight,
        // the blocking recv below might then never return.
        if (c.done >= c.quota) break;
        ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            c.error = n == 0 ? "the server closed the connection" : std::strerror(errno);
            break;
        }
        // Runs on_header and on_close for the frames in this block. Replies that nghttp2 owes,
        // such as a settings acknowledgement, are only queued here and leave with the next flush.
        ssize_t used = nghttp2_session_mem_recv(c.session, buf.data(), static_cast<size_t>(n));
        if (used < 0) {
            c.error = nghttp2_strerror(static_cast<int>(used));
            break;
        }
    }
    // This only queues the GOAWAY frame, so the flush has to follow before the session and the
    // socket are released.
    nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
    flush(c);
    nghttp2_session_del(c.session);
    ::close(c.fd);
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    // Sized once and never resized, because the threads and the nghttp2 sessions hold addresses of
    // its elements.
    std::vector<Connection> conns(static_cast<size_t>(o.connections));
    for (size_t i = 0; i < conns.size(); ++i) {
        conns[i].options = &o;
        // The first connections take the remainder: 10 requests over 3 connections become 4, 3 and
        // 3. With fewer requests than connections some get 0; those connect and close without
        // sending a request.
        conns[i].quota = o.requests / o.connections + (static_cast<long>(i) < o.requests % o.connections ? 1 : 0);
        // Room for all records up front keeps the vector from reallocating during the timed run.
        conns[i].records.reserve(static_cast<size_t>(conns[i].quota));
    }
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& c : conns) threads.emplace_back([&c] { run(c); });
    for (auto& t : threads) t.join();
    // Includes connecting and closing, as the clock starts before the threads do.
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    long done = 0, succeeded = 0;
    for (const auto& c : conns) {
        done += c.done;
        succeeded += c.succeeded;
        if (!c.error.empty()) std::fprintf(stderr, "h2_load: %s\n", c.error.c_str());
    }
    if (!o.log_file.empty()) {
        // Opened for appending, so runs that name the same log add to it.
        std::FILE* f = std::fopen(o.log_file.c_str(), "a");
        if (!f) usage("cannot write the log file");
        for (const auto& c : conns)
            for (const auto& r : c.records) std::fprintf(f, "%lld %d %lld\n", r.start_us, r.status, r.latency_us);
        std::fclose(f);
    }
    std::printf("finished in %.2fs, %.2f req/s\n", seconds, seconds > 0 ? double(done) / seconds : 0.0);
    // Failed is what was asked for minus what succeeded, which also covers requests refused, cut
    // off or never submitted.
    std::printf("requests: %ld total, %ld done, %ld succeeded, %ld failed\n", o.requests, done, succeeded,
                o.requests - succeeded);
    // The exit code tells whether each request was completed, not whether it succeeded: 100
    // answers with status 500 out of 100 still give 0.
    return done == o.requests ? 0 : 1;
}

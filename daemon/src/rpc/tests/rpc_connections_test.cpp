// Many connections at once on a server with several io_contexts, each run by its one thread:
// every connection keeps Subscribe-like streams, unary calls that answer at once and calls that
// wait on a timer; clients reset streams and leave; then a stop ends the rest. Meant for the
// thread sanitizer as much as for its checks: connections on different threads share the
// server's count, the service and its counters.
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/rpc/tests/stub_service.h"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessard::rpc {
namespace {

// Given to the server and sent as the authorization value of each call.
constexpr const char* kToken = "t";

// One client connection on a blocking socket, driven by its own thread.
class Client {
public:
    // State of one call. The session carries a plain pointer to it as stream user data, which is
    // how the static callbacks find it; streams_ owns it.
    struct Stream {
        std::string body; // request body (length-prefixed message)
        // How much of body read_body has already handed to nghttp2.
        size_t sent = 0;
        // Keeps at most an incomplete message between callbacks, since on_data removes each one as
        // soon as it is whole.
        std::string data; // response data not yet split into messages
        int messages = 0;
        // Stays empty until the header arrives, so a stream that closed without a status can be
        // told from one that ended with "0".
        std::string grpc_status;
        bool closed = false;
        uint32_t close_error = 0;
    };

    // Connects and prepares the session but sends nothing: the SETTINGS frame is only queued and
    // goes out with the first flush inside pump. A failed connect is not thrown, so the caller has
    // to check connected first.
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        nghttp2_session_callbacks* cbs;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
        nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
        nghttp2_session_client_new(&session_, cbs, this);
        // The session took its own copy of the callbacks, so this object can go.
        nghttp2_session_callbacks_del(cbs);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() {
        // The streams' user data points into streams_, which is destroyed only after this body, so
        // the session never outlives what it points to.
        nghttp2_session_del(session_);
        if (fd_ >= 0) ::close(fd_);
    }

    bool connected() const { return connected_; }

    // Queues one POST and returns its stream id at once; the request leaves with the next pump.
    // Several calls made in a row therefore share the connection at the same time.
    int32_t call(const std::string& op, const std::string& message) {
        auto s = std::make_unique<Stream>();
        uint32_t n = uint32_t(message.size());
        // Flag 0 and then the big-endian length: a message of 7 bytes gets the prefix 0, 0, 0, 0,
        // 7.
        const char prefix[5] = {0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        s->body.assign(prefix, 5);
        s->body += message;
        // Needs a name of its own, because the header entry only points at the text until the
        // submit.
        const std::string path = "/tessard.v1.Tessard/" + op;
        const nghttp2_nv nva[] = {nv(":method", "POST"), nv(":scheme", "http"), nv(":authority", "127.0.0.1"),
                                  nv(":path", path), nv("content-type", "application/grpc"), nv("te", "trailers"),
                                  nv("authorization", kToken)};
        // The source is left unset, since read_body ignores it and finds its data through the
        // stream.
        nghttp2_data_provider body;
        body.read_callback = read_body;
        int32_t id = nghttp2_submit_request(session_, nullptr, nva, std::size(nva), &body, nullptr);
        // Early enough, because read_body runs when frames are produced in flush and not during
        // the submit.
        nghttp2_session_set_stream_user_data(session_, id, s.get());
        // Moving the unique_ptr leaves the Stream at its address, so the pointer given to nghttp2
        // stays valid.
        streams_[id] = std::move(s);
        return id;
    }

    // Only queued. The stream counts as closed once flush has sent the frame and on_close has run,
    // so a pump must follow.
    void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

    const Stream& stream(int32_t id) const { return *streams_.at(id); }

    // Exchanges frames until `done` holds, the server closes or the deadline passes.
    template <class Done>
    bool pump(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buf[16384];
        while (!done()) {
            // Flushing before the wait matters: requests, acknowledgements and window updates
            // still queued here may be what the server needs before it sends more.
            if (!flush() || std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            // The short wait lets the condition and the deadline be looked at again even when the
            // server is silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t r = ::read(fd_, buf, sizeof buf);
            // A read error is treated like an orderly close.
            if (r <= 0) {
                eof_ = true;
                // The close may be just what the caller waits for, so the condition decides and
                // not the end of the stream.
                return done();
            }
            // Runs the static callbacks below, which update the Stream objects that the condition
            // reads.
            if (nghttp2_session_mem_recv(session_, buf, size_t(r)) < 0) return false;
        }
        // Sends what the last input has provoked, such as acknowledgements, before control goes
        // back to the test.
        return flush();
    }

    bool eof() const { return eof_; }

private:
    // Both texts must outlive the submit; nghttp2 copies them there.
    static nghttp2_nv nv(std::string_view name, std::string_view value) {
        return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                NGHTTP2_NV_FLAG_NONE};
    }

    bool flush() {
        for (;;) {
            const uint8_t* data = nullptr;
            // The returned block is valid only until the next call into the session, so the inner
            // loop writes all of it first. Zero means that nothing is left to send.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) return true;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(fd_, data + off, size_t(n - off));
                if (w <= 0) return false;
                off += w;
            }
        }
    }

    // Supplies the request body as nghttp2 asks for it, at most length bytes a time. The flag set
    // with the last byte closes the client's half of the stream; without it the server would go on
    // waiting for more.
    static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        size_t n = std::min(length, s->body.size() - s->sent);
        std::memcpy(buf, s->body.data() + s->sent, n);
        s->sent += n;
        if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    // DATA chunks need not end where messages do, so bytes are collected and whole messages
    // counted. With a length field of 3, seven collected bytes wait, and the eighth completes the
    // message, is erased with it and adds one.
    static int on_data(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        if (!s) return 0;
        s->data.append(reinterpret_cast<const char*>(data), len);
        while (s->data.size() >= 5) {
            // Taken anew on each round, as the erase below shifts the contents.
            const auto* p = reinterpret_cast<const uint8_t*>(s->data.data());
            size_t n = (size_t(p[1]) << 24) | (size_t(p[2]) << 16) | (size_t(p[3]) << 8) | size_t(p[4]);
            if (s->data.size() < 5 + n) break;
            s->data.erase(0, 5 + n);
            ++s->messages;
        }
        return 0;
    }

    // Sees initial headers and trailers alike, so the status is found whether it follows messages
    // or comes in a response without any.
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (s && std::string_view(reinterpret_cast<const char*>(name), namelen) == "grpc-status")
            s->grpc_status.assign(reinterpret_cast<const char*>(value), valuelen);
        return 0;
    }

    // Called for streams the server ended as well as for those reset here. The Stream is only
    // marked, not erased, so the test can still read its status and message count.
    static int on_close(nghttp2_session* session, int32_t id, uint32_t error, void*) {
        auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
        if (s) {
            s->closed = true;
            s->close_error = error;
        }
        return 0;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::unique_ptr<Stream>> streams_;
};

std::string subscribe_request(const std::string& script) {
    pb::SubscribeRequest r;
    r.set_page(script);
    return r.SerializeAsString();
}

std::string device_ref(const std::string& script) {
    pb::DeviceRef r;
    r.set_model_id(script);
    return r.SerializeAsString();
}

// Each client opens two endless streams and eight unary calls, resets one stream and keeps the
// other until the server stops. Clients note their failures and the main thread checks them after
// the join.
TEST(ServerConnections, ManyConnectionsWithSubscribeStreamsOnSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kClients = 24;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::io_context*> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (int i = 0; i < kThreads; ++i) {
        // The hint 1 promises that a single thread runs the context, which holds as each gets one
        // thread below.
        ios.push_back(std::make_unique<asio::io_context>(1));
        contexts.push_back(ios.back().get());
        // Keeps run from returning on a context that has no connection yet.
        work.push_back(asio::make_work_guard(*ios.back()));
    }
    auto service = std::make_shared<testing::StubService>();
    ServerOptions options;
    options.stop_grace = std::chrono::milliseconds(200);
    TessardServer server(contexts, service, kToken, options);
    auto port = server.listen();
    ASSERT_TRUE(port.ok());
    std::promise<Status> served;
    // An exception from serve becomes a failed status, so the future below is fulfilled either
    // way.
    asio::co_spawn(*contexts[0], server.serve(),
                   [&](std::exception_ptr e, Status st) { served.set_value(e ? Status(Error("threw")) : st); });
    std::vector<std::thread> threads;
    for (auto* io : contexts) threads.emplace_back([io] { io->run(); });

    std::atomic<int> ready{0};
    std::promise<void> stop_sent;
    // Shared, because all client threads wait on the same event.
    std::shared_future<void> stopped = stop_sent.get_future().share();
    // One slot per client, allotted beforehand, so the threads write to different elements and
    // need no lock.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n) {
        clients.emplace_back([&, n] {
            // Counts as ready too; otherwise one failed client would make the main thread wait
            // until its deadline.
            auto fail = [&](const std::string& what) { failures[size_t(n)] = what; ++ready; };
            Client c(*port);
            if (!c.connected()) return fail("no connection");
            const int32_t kept = c.call("Subscribe", subscribe_request("forever;every=4"));
            const int32_t dropped = c.call("Subscribe", subscribe_request("forever;every=2"));
            std::vector<int32_t> unary;
            for (int i = 0; i < 4; ++i) {
                unary.push_back(c.call("GetInfo", ""));
                unary.push_back(c.call("TestHaptics", device_ref("sleep=" + std::to_string(1 + i))));
            }
            // Unary calls must finish while both streams keep delivering, which shows that neither
            // kind blocks the other.
            bool ok = c.pump([&] {
                for (int32_t id : unary)
                    if (!c.stream(id).closed) return false;
                return c.stream(kept).messages >= 5 && c.stream(dropped).messages >= 5;
            });
            if (!ok) return fail("streams and calls did not arrive");
            for (int32_t id : unary) {
                if (c.stream(id).grpc_status != "0" || c.stream(id).messages != 1)
                    return fail("unary call " + std::to_string(id) + " status " + c.stream(id).grpc_status);
            }
            c.reset(dropped);
            if (!c.pump([&] { return c.stream(dropped).closed; })) return fail("reset not done");
            ++ready;
            stopped.wait();
            // The stop ends the endless stream with status 0 after its grace, then the connection.
            c.pump([&] { return c.eof(); });
            // The outcome of the last pump is not used: what counts is how the kept stream ended.
            if (!c.stream(kept).closed || c.stream(kept).grpc_status != "0")
                return fail("kept stream not ended with status 0: '" + c.stream(kept).grpc_status + "'");
        });
    }
    // Longer than the 20 seconds of one pump, so a client stuck in its first pump can still report
    // why.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ready.load() < kClients && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ready.load(), kClients);
    server.stop();
    // Released only after stop was called, so no client starts waiting for the close too early.
    stop_sent.set_value();
    for (auto& t : clients) t.join();
    for (int n = 0; n < kClients; ++n) EXPECT_EQ(failures[size_t(n)], "") << "client " << n;

    auto done = served.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    // Every stream the service made has been destroyed on its connection's thread.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service->counters().streams_alive.load() != 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(service->counters().streams_alive.load(), 0);
    // The guards go first, then the contexts are stopped and the threads joined, all before the
    // contexts are destroyed.
    work.clear();
    for (auto* io : contexts) io->stop();
    for (auto& t : threads) t.join();
}

} // namespace
} // namespace tessard::rpc

#include "daemon/src/rpc/tessard_server.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/src/rpc/call_handling.h"
#include "daemon/src/rpc/check_token.h"
#include "daemon/src/rpc/message_codec.h"

namespace tessard::rpc {

namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// A stream whose unsent bytes reach this is not asked for more items until they drain below
// the low mark, so a client that stops reading costs bounded memory.
constexpr size_t kHighWater = 256 * 1024;
constexpr size_t kLowWater = 64 * 1024;
constexpr size_t kStreamBufferStart = 8192;
constexpr size_t kStreamBufferHandOver = 32768;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr uint64_t kMaxReplyBytes = uint64_t(1) << 32;
const GrpcStatus kInternalFault{kInternal, "internal error", {}};

struct Connection;

// One HTTP/2 stream carrying one call. Lives in its connection's table until nghttp2 closes the
// stream, and in the call's coroutine until that ends.
struct Call {
    enum class State { Headers, Reading, Running, Streaming, Finished };

    int32_t id = 0;
    State state = State::Headers;
    bool abandoned = false; // the response is settled elsewhere; the coroutine only unwinds
    int op = -1;
    bool endless = false; // a stream that never ends by itself (Subscribe)
    std::string path;
    std::optional<std::string> encoding;
    std::optional<std::string> timeout;
    Metadata metadata;
    size_t header_bytes = 0;

    std::unique_ptr<MessageReader> reader;
    std::unique_ptr<google::protobuf::Message> request;

    asio::cancellation_signal cancel;
    std::optional<asio::steady_timer> deadline;
    std::optional<asio::steady_timer> drain; // wakes a stream waiting for its buffer to drain
    bool drain_waiting = false;

    // Response body not yet taken by nghttp2, and how the body ends.
    std::string out;
    size_t out_off = 0;
    bool ending = false;
    bool trailers_sent = false;
    std::vector<std::pair<std::string, std::string>> trailers;

    size_t pending() const { return out.size() - out_off; }
};

struct ServerCore;

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Strand strand, tcp::socket socket, std::shared_ptr<ServerCore> core)
        : strand_(std::move(strand)), socket_(std::move(socket)), core_(std::move(core)),
          grace_(strand_) {}
    ~Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    void start();
    void shutdown(std::chrono::milliseconds grace);

    // Response building (on the strand).
    void submit_unimplemented(Call& c);
    void submit_trailers_only(Call& c, const GrpcStatus& st);
    void deliver_unary(Call& c, const Metadata& md, const std::string& encoded);
    void start_stream(Call& c, const Metadata& md);
    void push(Call& c, std::string& buf);
    void end_stream(Call& c, const GrpcStatus& st);
    asio::awaitable<void> wait_drain(std::shared_ptr<Call> c);

    bool live(const Call& c) const { return !closed_ && !c.abandoned; }

    Strand strand_;
    tcp::socket socket_;
    std::shared_ptr<ServerCore> core_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Call>> calls_;
    std::array<uint8_t, 16384> read_buf_{};
    std::string write_buf_;
    bool writing_ = false;
    bool write_scheduled_ = false;
    bool closed_ = false;
    bool shutting_down_ = false;
    bool grace_over_ = false;  // endless streams have been ended; others run to their end
    bool close_armed_ = false; // the final write-out bound is running
    asio::steady_timer grace_;

private:
    void do_read();
    void do_write();
    void schedule_write();
    void close();
    void abandon(const std::shared_ptr<Call>& c);
    void finish(Call& c);
    void end_remaining();
    void arm_close_when_settled();
    int submit_headers(Call& c, std::vector<nghttp2_nv>& nva, bool with_body);

    void on_request_headers(const std::shared_ptr<Call>& c);
    void on_data(const std::shared_ptr<Call>& c, const uint8_t* data, size_t len);
    void on_body_end(const std::shared_ptr<Call>& c);
    void on_deadline(const std::shared_ptr<Call>& c);

    Call* find(int32_t id) {
        auto it = calls_.find(id);
        return it == calls_.end() ? nullptr : it->second.get();
    }
    std::shared_ptr<Call> find_shared(int32_t id) {
        auto it = calls_.find(id);
        return it == calls_.end() ? nullptr : it->second;
    }

    static int cb_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int cb_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*,
                         size_t, uint8_t, void*);
    static int cb_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int cb_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
    static int cb_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
    static int cb_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static ssize_t cb_read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                                void*);
};

// ---------------------------------------------------------------------------------------------
// Handlers: one coroutine per routed call, on its connection's strand.

template <class Req, class Rep, auto Method>
asio::awaitable<void> run_unary(std::shared_ptr<Connection> conn, std::shared_ptr<Call> call,
                                std::shared_ptr<TessardService> service) {
    CallRequest<Req> request{std::move(static_cast<Req&>(*call->request)), std::move(call->metadata)};
    call->request.reset();
    UnaryOutcome<Rep> outcome = co_await ((*service).*Method)(std::move(request));
    service.reset();
    if (!conn->live(*call)) co_return;
    if (auto* st = std::get_if<GrpcStatus>(&outcome)) {
        conn->submit_trailers_only(*call, *st);
        co_return;
    }
    auto& reply = std::get<CallReply<Rep>>(outcome);
    conn->deliver_unary(*call, reply.metadata, codec::encode(reply.message));
}

template <class Req, class T, auto Method>
asio::awaitable<void> run_streaming(std::shared_ptr<Connection> conn, std::shared_ptr<Call> call,
                                    std::shared_ptr<TessardService> service) {
    CallRequest<Req> request{std::move(static_cast<Req&>(*call->request)), std::move(call->metadata)};
    call->request.reset();
    StreamOutcome<T> outcome = co_await ((*service).*Method)(std::move(request));
    service.reset();
    if (!conn->live(*call)) co_return;
    if (auto* st = std::get_if<GrpcStatus>(&outcome)) {
        conn->submit_trailers_only(*call, *st);
        co_return;
    }
    auto& reply = std::get<StreamReply<T>>(outcome);
    std::unique_ptr<ItemStream<T>> stream = std::move(reply.stream);
    conn->start_stream(*call, reply.metadata);
    if (!stream || (call->endless && conn->grace_over_)) {
        conn->end_stream(*call, GrpcStatus{kOk, {}, {}});
        co_return;
    }
    std::string buf;
    buf.reserve(kStreamBufferStart);
    for (;;) {
        while (conn->live(*call) && call->pending() >= kHighWater) co_await conn->wait_drain(call);
        if (!conn->live(*call)) co_return;
        StreamItem<T> item = co_await stream->next();
        if (!conn->live(*call)) co_return;
        if (auto* msg = std::get_if<T>(&item)) {
            std::string encoded = codec::encode(*msg);
            if (encoded.size() >= kMaxReplyBytes) {
                conn->push(*call, buf);
                conn->end_stream(*call, GrpcStatus{kResourceExhausted,
                                                   "Cannot return body with more than 4GB of data but got " +
                                                       std::to_string(encoded.size()) + " bytes",
                                                   {}});
                co_return;
            }
            append_frame(buf, encoded);
            if (buf.size() >= kStreamBufferHandOver || !stream->ready()) conn->push(*call, buf);
            continue;
        }
        conn->push(*call, buf);
        if (auto* st = std::get_if<GrpcStatus>(&item)) conn->end_stream(*call, *st);
        else conn->end_stream(*call, GrpcStatus{kOk, {}, {}});
        co_return;
    }
}

using Starter = void (*)(std::shared_ptr<Connection>, std::shared_ptr<Call>, std::shared_ptr<TessardService>);

struct Route {
    std::unique_ptr<google::protobuf::Message> (*make_request)();
    Starter start;
    bool endless = false;
};

void spawn_call(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Call>& call,
                asio::awaitable<void> body) {
    asio::co_spawn(conn->strand_, std::move(body),
                   asio::bind_cancellation_slot(call->cancel.slot(), [conn, call](std::exception_ptr e) {
                       // An operation that throws is a fault of the service; the client still
                       // gets a definite answer.
                       if (!e || !conn->live(*call)) return;
                       if (call->state == Call::State::Streaming) conn->end_stream(*call, kInternalFault);
                       else if (call->state != Call::State::Finished) conn->submit_trailers_only(*call, kInternalFault);
                   }));
}

template <class Req, class Rep, auto Method>
Route unary_route() {
    return {[]() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<Req>(); },
            [](std::shared_ptr<Connection> conn, std::shared_ptr<Call> call, std::shared_ptr<TessardService> s) {
                spawn_call(conn, call, run_unary<Req, Rep, Method>(conn, call, std::move(s)));
            }};
}

template <class Req, class T, auto Method, bool Endless = false>
Route streaming_route() {
    return {[]() -> std::unique_ptr<google::protobuf::Message> { return std::make_unique<Req>(); },
            [](std::shared_ptr<Connection> conn, std::shared_ptr<Call> call, std::shared_ptr<TessardService> s) {
                spawn_call(conn, call, run_streaming<Req, T, Method>(conn, call, std::move(s)));
            },
            Endless};
}

using S = TessardService;
const std::array<Route, kOperationCount> kRoutes = {
    unary_route<pb::GetInfoRequest, pb::GetInfoResponse, &S::get_info>(),
    streaming_route<pb::SubscribeRequest, pb::DeviceUpdate, &S::subscribe, true>(),
    unary_route<pb::DeviceRef, pb::ConfigReply, &S::get_config>(),
    unary_route<pb::ApplyConfigRequest, pb::CommandReply, &S::apply_config>(),
    unary_route<pb::DeviceRef, pb::ProfileList, &S::list_profiles>(),
    unary_route<pb::ProfileRef, pb::ConfigReply, &S::load_profile>(),
    unary_route<pb::SaveProfileRequest, pb::CommandReply, &S::save_profile>(),
    unary_route<pb::ProfileRef, pb::CommandReply, &S::delete_profile>(),
    unary_route<pb::TestHapticsRequest, pb::CommandReply, &S::test_haptics>(),
    unary_route<pb::TestLedsRequest, pb::CommandReply, &S::test_leds>(),
    unary_route<pb::DeviceRef, pb::CommandReply, &S::start_calibration>(),
    unary_route<pb::DeviceRef, pb::CommandReply, &S::stop_calibration>(),
    unary_route<pb::CheckForUpdateRequest, pb::UpdateStatus, &S::check_for_update>(),
    streaming_route<pb::StartUpdateRequest, pb::UpdateProgress, &S::start_update>(),
    streaming_route<pb::StartUpdateRequest, pb::UpdateProgress, &S::download_update>(),
    unary_route<pb::ApplyUpdateRequest, pb::CommandReply, &S::apply_update>(),
    unary_route<pb::FirmwareStatusRequest, pb::FirmwareStatusReply, &S::check_device_firmware>(),
    streaming_route<pb::StartDeviceFirmwareUpdateRequest, pb::FirmwareProgress, &S::start_device_firmware_update>(),
    unary_route<pb::DeviceAccessRequest, pb::DeviceAccessStatus, &S::get_device_access_status>(),
    unary_route<pb::DeviceAccessRequest, pb::DeviceAccessResult, &S::enable_device_access>(),
};

// ---------------------------------------------------------------------------------------------
// Server

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(asio::io_context& io, std::shared_ptr<TessardService> s, std::string t, ServerOptions o)
        : io(io), strand(asio::make_strand(io)), acceptor(strand), drained(strand), pause(strand),
          service(std::move(s)), token(std::move(t)), options(o) {}

    asio::awaitable<Status> run();
    void connection_closed() {
        asio::post(strand, [self = shared_from_this()] {
            if (self->open > 0) --self->open;
            self->drained.cancel();
        });
    }

    asio::io_context& io;
    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer drained;
    asio::steady_timer pause; // the wait after an accept that found no descriptor or memory
    std::shared_ptr<TessardService> service;
    const std::string token;
    const ServerOptions options;
    std::vector<std::weak_ptr<Connection>> connections;
    size_t open = 0;
    bool stopping = false;
};

bool skippable_accept_error(const std::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::broken_pipe || ec == asio::error::would_block ||
           ec == asio::error::try_again || ec == asio::error::interrupted || ec == asio::error::eof ||
           ec == asio::error::invalid_argument;
}

// Out of descriptors or memory: the connection stays queued and the accept is tried again after
// a pause, when other connections may have closed.
bool resource_accept_error(const std::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

constexpr std::chrono::milliseconds kAcceptPause{100};

// Accepts one connection whose descriptor is closed on exec from the start, so that a program
// the service starts never holds a client's connection.
asio::awaitable<std::error_code> accept_one(tcp::acceptor& acceptor, tcp::socket& socket) {
    for (;;) {
        std::error_code ec;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
#if defined(__linux__)
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) continue; // taken back before it was accepted
            co_return std::error_code(e, asio::error::get_system_category());
        }
        socket.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
#else
        acceptor.accept(socket, ec);
        if (ec == asio::error::would_block) continue;
#endif
        co_return ec;
    }
}

} // namespace

asio::awaitable<Status> ServerCore::run() {
    if (!acceptor.is_open()) co_return Error("server is not listening");
    while (!stopping) {
        Strand conn_strand = asio::make_strand(io);
        tcp::socket socket(conn_strand);
        std::error_code ec = co_await accept_one(acceptor, socket);
        if (stopping) break;
        if (ec) {
            if (skippable_accept_error(ec)) continue;
            if (resource_accept_error(ec)) {
                pause.expires_after(kAcceptPause);
                std::error_code ignored;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            break; // serving ends as on a stop
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(conn_strand, std::move(socket), shared_from_this());
        std::erase_if(connections, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections.push_back(conn);
        ++open;
        asio::post(conn_strand, [conn] { conn->start(); });
    }
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : connections) {
        if (auto c = w.lock()) {
            asio::post(c->strand_, [c, grace = options.stop_grace] { c->shutdown(grace); });
        }
    }
    while (open > 0) {
        drained.expires_at(asio::steady_timer::time_point::max());
        std::error_code wait_ec;
        co_await drained.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    }
    co_return Status{};
}

struct TessardServer::Impl {
    std::shared_ptr<ServerCore> core;
};

TessardServer::TessardServer(asio::io_context& io, std::shared_ptr<TessardService> service,
                             std::string session_token, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->core = std::make_shared<ServerCore>(io, std::move(service), std::move(session_token), options);
}

TessardServer::~TessardServer() = default;

Result<uint16_t> TessardServer::listen(uint16_t port) {
    auto& acc = impl_->core->acceptor;
    std::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
#if defined(__linux__)
    // Closed on exec from the start: a program the service starts must not hold the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ec = std::error_code(errno, asio::error::get_system_category());
    else {
        acc.assign(ep.protocol(), fd, ec);
        if (ec) ::close(fd);
    }
#else
    acc.open(ep.protocol(), ec);
#endif
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acc.native_non_blocking(true, ec);
    if (ec) {
        std::error_code ignored;
        acc.close(ignored);
        return Error(ec.message());
    }
    auto local = acc.local_endpoint(ec);
    if (ec) return Error(ec.message());
    return local.port();
}

asio::awaitable<Status> TessardServer::serve() {
    auto core = impl_->core;
    co_return co_await asio::co_spawn(core->strand, core->run(), asio::use_awaitable);
}

void TessardServer::stop() {
    auto core = impl_->core;
    asio::post(core->strand, [core] {
        core->stopping = true;
        std::error_code ignored;
        core->acceptor.cancel(ignored);
        core->pause.cancel();
    });
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace {

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

const std::string kStatus = ":status";
const std::string k200 = "200";
const std::string kContentType = "content-type";
const std::string kGrpcType = "application/grpc";
const std::string kGrpcStatus = "grpc-status";
const std::string kGrpcMessage = "grpc-message";

} // namespace

void Connection::start() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cb_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cb_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cb_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cb_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cb_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cb_frame_send);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // A token with a trailing blank must reach the token check (and be refused there), not be
    // reset as a malformed header.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        close();
        return;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    do_write();
    do_read();
}

void Connection::do_read() {
    if (closed_) return;
    socket_.async_read_some(
        asio::buffer(read_buf_),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
            if (self->closed_) return;
            if (ec) {
                self->close();
                return;
            }
            ssize_t rv = nghttp2_session_mem_recv(self->session_, self->read_buf_.data(), n);
            if (rv < 0) {
                // Not HTTP/2 (an HTTP/1 request fails on the preface) or a protocol fault:
                // nothing useful can be answered.
                self->close();
                return;
            }
            self->do_write();
            self->do_read();
        }));
}

void Connection::schedule_write() {
    if (write_scheduled_ || closed_) return;
    write_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->write_scheduled_ = false;
        self->do_write();
    });
}

void Connection::do_write() {
    if (closed_ || writing_) return;
    write_buf_.clear();
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            close();
            return;
        }
        if (n == 0) break;
        write_buf_.append(reinterpret_cast<const char*>(data), size_t(n));
        if (write_buf_.size() >= (1u << 20)) break;
    }
    if (write_buf_.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
        return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buf_),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (ec) {
                              self->close();
                              return;
                          }
                          self->do_write();
                      }));
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    grace_.cancel();
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, c] : calls) abandon(c);
    core_->connection_closed();
}

void Connection::abandon(const std::shared_ptr<Call>& c) {
    if (c->abandoned) return;
    c->abandoned = true;
    if (c->deadline) c->deadline->cancel();
    if (c->drain) c->drain->cancel();
    // Emitting from a fresh handler keeps the operation's cancellation out of nghttp2 callbacks.
    asio::post(strand_, [c] { c->cancel.emit(asio::cancellation_type::terminal); });
}

void Connection::finish(Call& c) {
    bool running = c.state == Call::State::Running || c.state == Call::State::Streaming;
    c.state = Call::State::Finished;
    if (c.deadline) c.deadline->cancel();
    if (running) {
        if (auto sc = find_shared(c.id)) abandon(sc);
        else c.abandoned = true;
    }
    schedule_write();
    arm_close_when_settled();
}

int Connection::submit_headers(Call& c, std::vector<nghttp2_nv>& nva, bool with_body) {
    if (!with_body) return nghttp2_submit_response(session_, c.id, nva.data(), nva.size(), nullptr);
    nghttp2_data_provider prd;
    prd.source.ptr = &c;
    prd.read_callback = cb_read_body;
    return nghttp2_submit_response(session_, c.id, nva.data(), nva.size(), &prd);
}

void Connection::submit_unimplemented(Call& c) {
    if (closed_ || c.state == Call::State::Finished) return;
    const std::string twelve = "12";
    std::vector<nghttp2_nv> nva = {make_nv(kStatus, k200), make_nv(kGrpcStatus, twelve),
                                   make_nv(kContentType, kGrpcType)};
    submit_headers(c, nva, false);
    finish(c);
}

void Connection::submit_trailers_only(Call& c, const GrpcStatus& st) {
    if (closed_ || c.state == Call::State::Finished || c.state == Call::State::Streaming) return;
    const std::string code = std::to_string(st.code);
    const std::string message = percent_encode(st.message);
    std::vector<nghttp2_nv> nva = {make_nv(kStatus, k200), make_nv(kContentType, kGrpcType),
                                   make_nv(kGrpcStatus, code)};
    if (!message.empty()) nva.push_back(make_nv(kGrpcMessage, message));
    for (auto& [k, v] : st.metadata) nva.push_back(make_nv(k, v));
    submit_headers(c, nva, false);
    finish(c);
}

void Connection::deliver_unary(Call& c, const Metadata& md, const std::string& encoded) {
    if (closed_ || c.state != Call::State::Running) return;
    if (encoded.size() >= kMaxReplyBytes) {
        submit_trailers_only(c, GrpcStatus{kResourceExhausted,
                                           "Cannot return body with more than 4GB of data but got " +
                                               std::to_string(encoded.size()) + " bytes",
                                           {}});
        return;
    }
    append_frame(c.out, encoded);
    c.ending = true;
    c.trailers = {{kGrpcStatus, "0"}};
    std::vector<nghttp2_nv> nva = {make_nv(kStatus, k200), make_nv(kContentType, kGrpcType)};
    for (auto& [k, v] : md) nva.push_back(make_nv(k, v));
    submit_headers(c, nva, true);
    c.state = Call::State::Finished;
    if (c.deadline) c.deadline->cancel();
    schedule_write();
    arm_close_when_settled();
}

void Connection::start_stream(Call& c, const Metadata& md) {
    if (closed_ || c.state != Call::State::Running) return;
    std::vector<nghttp2_nv> nva = {make_nv(kStatus, k200), make_nv(kContentType, kGrpcType)};
    for (auto& [k, v] : md) nva.push_back(make_nv(k, v));
    submit_headers(c, nva, true);
    c.state = Call::State::Streaming;
    if (c.deadline) c.deadline->cancel();
    schedule_write();
}

void Connection::push(Call& c, std::string& buf) {
    if (buf.empty()) return;
    if (!closed_ && c.state == Call::State::Streaming && !c.ending) {
        if (c.out_off > 0 && c.out_off == c.out.size()) {
            c.out.clear();
            c.out_off = 0;
        }
        c.out.append(buf);
        nghttp2_session_resume_data(session_, c.id);
        schedule_write();
    }
    buf.clear();
}

void Connection::end_stream(Call& c, const GrpcStatus& st) {
    if (closed_ || c.state != Call::State::Streaming || c.ending) return;
    c.ending = true;
    c.trailers = {{kGrpcStatus, std::to_string(st.code)}};
    if (st.code != kOk || !st.message.empty()) {
        std::string m = percent_encode(st.message);
        if (!m.empty()) c.trailers.emplace_back(kGrpcMessage, m);
    }
    for (auto& kv : st.metadata) c.trailers.push_back(kv);
    c.state = Call::State::Finished;
    nghttp2_session_resume_data(session_, c.id);
    schedule_write();
    arm_close_when_settled();
}

asio::awaitable<void> Connection::wait_drain(std::shared_ptr<Call> c) {
    if (!c->drain) c->drain.emplace(strand_);
    c->drain->expires_at(asio::steady_timer::time_point::max());
    c->drain_waiting = true;
    std::error_code ec;
    co_await c->drain->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    c->drain_waiting = false;
}

void Connection::shutdown(std::chrono::milliseconds grace) {
    if (closed_ || shutting_down_) return;
    shutting_down_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    schedule_write();
    grace_.expires_after(grace);
    grace_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
        if (!ec) self->end_remaining();
    }));
}

void Connection::end_remaining() {
    if (closed_) return;
    grace_over_ = true;
    // Streams that never end by themselves (Subscribe) end normally. Calls whose operation runs
    // (unary calls, finite streams) go on to their own end and the stop waits for them; a call
    // still waiting for its request has no operation yet and is reset.
    auto calls = calls_;
    for (auto& [id, c] : calls) {
        switch (c->state) {
        case Call::State::Streaming:
            if (c->endless) {
                end_stream(*c, GrpcStatus{kOk, {}, {}});
                abandon(c);
            }
            break;
        case Call::State::Running:
        case Call::State::Finished:
            break;
        case Call::State::Headers:
        case Call::State::Reading:
            c->state = Call::State::Finished;
            abandon(c);
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            break;
        }
    }
    schedule_write();
    arm_close_when_settled();
}

void Connection::arm_close_when_settled() {
    if (!grace_over_ || close_armed_ || closed_) return;
    for (auto& [id, c] : calls_)
        if (c->state != Call::State::Finished) return;
    // Every answer is out; a peer that never reads its last frames cannot hold the stop up.
    close_armed_ = true;
    grace_.expires_after(std::chrono::seconds(1));
    grace_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
        if (!ec) self->close();
    }));
}

void Connection::on_request_headers(const std::shared_ptr<Call>& c) {
    if (c->timeout) {
        if (auto d = parse_grpc_timeout(*c->timeout)) {
            c->deadline.emplace(strand_);
            c->deadline->expires_after(*d);
            c->deadline->async_wait(
                asio::bind_executor(strand_, [self = shared_from_this(), c](std::error_code ec) {
                    if (!ec) self->on_deadline(c);
                }));
        }
    }
    std::string_view path = c->path;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (!path.starts_with(kServicePrefix)) {
        submit_unimplemented(*c);
        return;
    }
    if (auto refused = check_token(c->metadata, core_->token)) {
        submit_trailers_only(*c, *refused);
        return;
    }
    c->op = find_operation(path);
    if (c->op < 0) {
        submit_unimplemented(*c);
        return;
    }
    if (c->encoding && *c->encoding != "identity") {
        submit_trailers_only(*c, compression_refusal(*c->encoding));
        return;
    }
    c->request = kRoutes[size_t(c->op)].make_request();
    c->reader = std::make_unique<MessageReader>(core_->options.receive_limit);
    c->state = Call::State::Reading;
}

void Connection::on_data(const std::shared_ptr<Call>& c, const uint8_t* data, size_t len) {
    if (c->state != Call::State::Reading) return;
    auto failure = c->reader->feed(std::span<const uint8_t>(data, len), [&](std::span<const uint8_t> m)
                                                                            -> std::optional<GrpcStatus> {
        Status st;
        if (c->reader->messages() == 1) {
            st = codec::decode(m, *c->request);
        } else {
            // Further messages of a unary body are checked and dropped.
            std::unique_ptr<google::protobuf::Message> extra(c->request->New());
            st = codec::decode(m, *extra);
        }
        if (!st) return GrpcStatus{kInternal, st.error().message(), {}};
        return std::nullopt;
    });
    if (failure) submit_trailers_only(*c, *failure);
}

void Connection::on_body_end(const std::shared_ptr<Call>& c) {
    if (c->state != Call::State::Reading) return;
    if (auto failure = c->reader->finish()) {
        submit_trailers_only(*c, *failure);
        return;
    }
    c->reader.reset();
    c->state = Call::State::Running;
    c->endless = kRoutes[size_t(c->op)].endless;
    kRoutes[size_t(c->op)].start(shared_from_this(), c, core_->service);
}

void Connection::on_deadline(const std::shared_ptr<Call>& c) {
    if (closed_ || c->abandoned) return;
    if (c->state == Call::State::Headers || c->state == Call::State::Reading || c->state == Call::State::Running)
        submit_trailers_only(*c, GrpcStatus{kCancelled, std::string(kTimeoutText), {}});
}

// ---------------------------------------------------------------------------------------------
// nghttp2 callbacks (always inside mem_recv / mem_send on the connection's strand)

int Connection::cb_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto c = std::make_shared<Call>();
    c->id = frame->hd.stream_id;
    self->calls_[c->id] = c;
    nghttp2_session_set_stream_user_data(session, c->id, c.get());
    return 0;
}

int Connection::cb_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Call* c = self->find(frame->hd.stream_id);
    if (!c) return 0;
    c->header_bytes += namelen + valuelen + 32;
    if (c->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (n == ":path") {
            c->path = v;
            return 0;
        }
        if (n.starts_with(':')) return 0;
        if (n == "grpc-encoding" && !c->encoding) c->encoding = std::string(v);
        if (n == "grpc-timeout" && !c->timeout) c->timeout = std::string(v);
        c->metadata.emplace_back(n, v);
    } else if (c->state == Call::State::Reading && !n.starts_with(':')) {
        // Request trailers join the metadata.
        c->metadata.emplace_back(n, v);
    }
    return 0;
}

int Connection::cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto c = self->find_shared(frame->hd.stream_id);
    if (!c) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        self->on_request_headers(c);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->on_body_end(c);
    return 0;
}

int Connection::cb_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (auto c = self->find_shared(stream_id)) self->on_data(c, data, len);
    return 0;
}

int Connection::cb_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    auto it = self->calls_.find(stream_id);
    if (it == self->calls_.end()) return 0;
    auto c = it->second;
    self->calls_.erase(it);
    // Reset by the client or closed before the answer: the call is dropped.
    if (c->deadline) c->deadline->cancel();
    self->abandon(c);
    return 0;
}

int Connection::cb_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // Answered before the request body ended (a refusal): tell the client to stop sending.
        if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

ssize_t Connection::cb_read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                 uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* c = static_cast<Call*>(source->ptr);
    size_t n = std::min(length, c->pending());
    if (n > 0) {
        std::memcpy(buf, c->out.data() + c->out_off, n);
        c->out_off += n;
        if (c->out_off == c->out.size()) {
            c->out.clear();
            c->out_off = 0;
        }
    }
    if (c->drain_waiting && c->pending() < kLowWater && c->drain) c->drain->cancel();
    if (c->pending() == 0 && c->ending) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!c->trailers_sent) {
            c->trailers_sent = true;
            std::vector<nghttp2_nv> nva;
            for (auto& [k, v] : c->trailers) nva.push_back(make_nv(k, v));
            if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) == 0)
                *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
        return ssize_t(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return ssize_t(n);
}

} // namespace tessard::rpc

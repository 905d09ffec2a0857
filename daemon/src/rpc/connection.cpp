#include "daemon/src/rpc/connection.h"

#include "daemon/src/rpc/call_runner.h"
#include "daemon/src/rpc/check_token.h"
#include "daemon/src/rpc/message_codec.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessard::rpc {

using asio::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Below this a socket does not wake the thread: more than a WINDOW_UPDATE pair (26 bytes), less
// than any request (a HEADERS frame and a framed message, 9 + 1 and 9 + 5 bytes at the least).
constexpr int kBatchMark = 27;
// Batching ends this long after the last item, so a stream gone quiet leaves every read prompt.
constexpr std::chrono::milliseconds kBatchQuiet{200};
// Reads one take may run before it leaves the rest to a posted one.
constexpr int kTakeReads = 4;
// How long a connection that has said everything waits for its peer to close, and how much more
// than the connection window it reads meanwhile (frames a peer may send besides its DATA).
constexpr std::chrono::seconds kLinger{1};
constexpr size_t kLingerControlBytes = 64 * 1024;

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

GrpcStatus budget_refusal(size_t held, size_t budget, bool server_wide) {
    return GrpcStatus{kResourceExhausted,
                      "Too much request data held: " + std::to_string(held) + " bytes in unfinished requests " +
                          (server_wide ? "in the service" : "on this connection") + ", the budget is " +
                          std::to_string(budget) + " bytes",
                      {}};
}

} // namespace

Connection::Connection(ConnectionExecutor executor, tcp::socket socket, std::shared_ptr<ServerContext> server)
    : executor_(std::move(executor)), socket_(std::move(socket)), server_(std::move(server)), watch_(executor_),
      grace_(executor_), linger_(executor_), batch_end_(executor_) {}

Connection::~Connection() {
    if (session_) nghttp2_session_del(session_);
}

Call* Connection::find(int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Call> Connection::find_shared(int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second;
}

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
    // The connection window goes back as the request budgets allow (settle_window).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        close();
        return;
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_->options.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kMaxHeaderBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Never more than the connection's budget: a client may always send what its window allows.
    window_ = std::clamp(server_->options.connection_request_budget, size_t(NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE),
                         size_t(kConnectionWindow));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(window_));
    opened_ = std::chrono::steady_clock::now();
    arm_watch(opened_ + server_->options.handshake_timeout);
    // Writes go out at once where the socket takes them (do_write); reads wait for readiness.
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        close();
        return;
    }
    do_write();
    // The socket was registered on the accepting thread: a readiness this thread saw before any
    // wait was queued is gone, so what the client has sent already is read here.
    if (read_available()) do_read();
}

void Connection::do_read() {
    if (closed_) return;
    // Only readiness is awaited: every read is made on this thread and fed to the session at once.
    // A read the reactor made would wait with its bytes in a queued completion, and a take below
    // the mark that ran first would overtake them (and overwrite them in read_buf_).
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
                           if (self->closed_) return;
                           if (ec) {
                               self->close();
                               return;
                           }
                           if (self->read_available()) self->do_read();
                       }));
}

bool Connection::read_available() {
    for (int reads = 0; reads < kTakeReads; ++reads) {
        if (closed_) return false;
        std::error_code ec;
        size_t n = socket_.read_some(asio::buffer(read_buf_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        if (ec) {
            close();
            return false;
        }
        if (lingering_) {
            // Dropped, within what the peer may send: the session has nothing more to say.
            dropped_ += n;
            if (dropped_ > window_ + kLingerControlBytes) {
                close();
                return false;
            }
            if (n < read_buf_.size()) return true;
            continue;
        }
        // Less than the buffer: the socket is empty, and what comes next wakes the wait again.
        if (!read_cycle(n) || n < read_buf_.size()) return !closed_;
    }
    // A client sending without pause: the rest in a later turn, so the writes keep their place.
    post_take();
    return !closed_;
}

bool Connection::read_cycle(size_t n) {
    in_read_cycle_ = true;
    in_session_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, read_buf_.data(), n);
    in_session_ = false;
    if (rv < 0) {
        // Not HTTP/2 (an HTTP/1 request fails on the preface) or a protocol fault: nothing
        // useful can be answered.
        in_read_cycle_ = false;
        close();
        return false;
    }
    emit_cancels();
    start_calls();
    in_read_cycle_ = false;
    do_write();
    return !closed_;
}

void Connection::batch_acknowledgements() {
    if (closed_ || batching_failed_) return;
    last_item_ = std::chrono::steady_clock::now();
    if (!batching_) {
        std::error_code ec;
        socket_.set_option(asio::socket_base::receive_low_watermark(kBatchMark), ec);
        if (ec) {
            batching_failed_ = true;
            return;
        }
        batching_ = true;
        arm_batch_end();
    }
    post_take();
}

void Connection::post_take() {
    // Posted, so it runs once the stream's coroutine has stopped.
    if (take_posted_) return;
    take_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->take_posted_ = false;
        self->take_waiting();
    });
}

void Connection::take_waiting() {
    // The pending wait holds no bytes: what the socket has below the mark is read here, in order.
    read_available();
}

void Connection::arm_batch_end() {
    batch_end_.expires_at(last_item_ + kBatchQuiet);
    batch_end_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_) return;
        if (std::chrono::steady_clock::now() - self->last_item_ < kBatchQuiet) {
            self->arm_batch_end();
            return;
        }
        // Lowering the mark makes the socket readable at once where bytes wait below it.
        self->batching_ = false;
        std::error_code ignored;
        self->socket_.set_option(asio::socket_base::receive_low_watermark(1), ignored);
    }));
}

void Connection::schedule_write() {
    // Inside a read cycle (or nghttp2 itself) the cycle's own write takes it along.
    if (closed_ || in_read_cycle_ || in_session_) return;
    do_write();
}

void Connection::start_calls() {
    // Started in arrival order; each runs until it first waits, so an answer it has at once is
    // in nghttp2 before the cycle writes.
    auto calls = std::move(to_start_);
    to_start_.clear();
    for (auto& c : calls) {
        if (closed_ || c->abandoned || c->state != Call::State::Running) continue;
        c->route->start(shared_from_this(), c, server_->service);
    }
}

void Connection::emit_cancels() {
    auto calls = std::move(to_cancel_);
    to_cancel_.clear();
    for (auto& c : calls)
        if (c->running) c->cancel.emit(asio::cancellation_type::terminal);
}

void Connection::do_write() {
    if (closed_ || writing_ || lingering_) return;
    for (;;) {
        write_buf_.clear();
        for (;;) {
            const uint8_t* data = nullptr;
            in_session_ = true;
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            in_session_ = false;
            if (n < 0) {
                close();
                return;
            }
            if (n == 0) break;
            write_buf_.append(reinterpret_cast<const char*>(data), size_t(n));
            if (write_buf_.size() >= (1u << 20)) break;
        }
        if (write_buf_.empty()) {
            emit_cancels();
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) linger();
            return;
        }
        // Straight into the socket while it takes everything: no completion to wait for, so an
        // item a timer produced is out before its handler returns. Only a rest waits for the socket.
        std::error_code ec;
        size_t sent = socket_.write_some(asio::buffer(write_buf_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            sent = 0;
            ec = {};
        }
        if (ec) {
            close();
            return;
        }
        emit_cancels();
        if (closed_) return;
        if (sent < write_buf_.size()) {
            write_rest(sent);
            return;
        }
    }
}

void Connection::write_rest(size_t offset) {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_buf_.data() + offset, write_buf_.size() - offset),
                      asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec, size_t) {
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
    gone_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    watch_.cancel();
    grace_.cancel();
    linger_.cancel();
    batch_end_.cancel();
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, c] : calls) abandon(c);
    emit_cancels();
    server_->connection_closed();
}

void Connection::linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    // Closing now would answer bytes the peer sent after the last read (window updates for the
    // last frames, a ping) with a reset, and a reset discards what the socket has not sent yet.
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        close();
        return;
    }
    // A timer of its own: the stop's grace, armed after the write that got here, must not replace it.
    linger_.expires_after(kLinger);
    linger_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
        if (!ec) self->close();
    }));
}

void Connection::abandon(const std::shared_ptr<Call>& c) {
    if (c->abandoned) return;
    c->abandoned = true;
    recharge(*c);
    if (c->deadline) c->deadline->cancel();
    if (c->drain) c->drain->cancel();
    // A call whose coroutine has returned has nothing left to stop.
    if (!c->running) return;
    // Inside nghttp2 the emit waits for the callback to return: the operation's cancellation
    // must not run into the session.
    if (in_session_) to_cancel_.push_back(c);
    else c->cancel.emit(asio::cancellation_type::terminal);
}

void Connection::finish(Call& c) {
    bool running = c.state == Call::State::Running || c.state == Call::State::Streaming;
    c.state = Call::State::Finished;
    recharge(c);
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
        if (c.endless) batch_acknowledgements();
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
    if (!c->drain) c->drain.emplace(executor_);
    c->drain->expires_at(asio::steady_timer::time_point::max());
    c->drain_waiting = true;
    std::error_code ec;
    co_await c->drain->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    c->drain_waiting = false;
}

void Connection::shutdown(std::chrono::milliseconds grace) {
    if (closed_ || shutting_down_ || lingering_) return;
    shutting_down_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    schedule_write();
    grace_.expires_after(grace);
    grace_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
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
    grace_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
        if (!ec) self->close();
    }));
}

void Connection::on_request_headers(const std::shared_ptr<Call>& c) {
    if (c->timeout) {
        if (auto d = parse_grpc_timeout(*c->timeout)) {
            c->deadline.emplace(executor_);
            c->deadline->expires_after(*d);
            c->deadline->async_wait(
                asio::bind_executor(executor_, [self = shared_from_this(), c](std::error_code ec) {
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
    if (auto refused = check_token(c->metadata, server_->token)) {
        submit_trailers_only(*c, *refused);
        return;
    }
    on_authenticated();
    c->route = find_route(path);
    if (!c->route) {
        submit_unimplemented(*c);
        return;
    }
    if (c->encoding && *c->encoding != "identity") {
        submit_trailers_only(*c, compression_refusal(*c->encoding));
        return;
    }
    c->request = c->route->make_request();
    c->reader = std::make_unique<MessageReader>(server_->options.receive_limit);
    c->state = Call::State::Reading;
    recharge(*c);
    enforce_budgets(0);
}

void Connection::on_data(const std::shared_ptr<Call>& c, const uint8_t* data, size_t len) {
    if (c->state != Call::State::Reading) return;
    auto failure = c->reader->feed(std::span<const uint8_t>(data, len), [&](std::span<const uint8_t> m)
                                                                            -> std::optional<GrpcStatus> {
        Status st;
        if (c->reader->messages() == 1) {
            st = codec::decode(m, *c->request);
            c->first_bytes = m.size();
        } else {
            // Further messages of a unary body are checked and dropped.
            std::unique_ptr<google::protobuf::Message> extra(c->request->New());
            st = codec::decode(m, *extra);
        }
        if (!st) return GrpcStatus{kInternal, st.error().message(), {}};
        return std::nullopt;
    });
    recharge(*c);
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
    recharge(*c);
    c->endless = c->route->endless;
    to_start_.push_back(c);
}

void Connection::on_deadline(const std::shared_ptr<Call>& c) {
    if (closed_ || c->abandoned) return;
    if (c->state == Call::State::Headers || c->state == Call::State::Reading || c->state == Call::State::Running)
        submit_trailers_only(*c, GrpcStatus{kCancelled, std::string(kTimeoutText), {}});
}

// ---------------------------------------------------------------------------------------------
// Handshake and authentication times

void Connection::arm_watch(std::chrono::steady_clock::time_point at) {
    watch_.expires_at(at);
    watch_.async_wait(asio::bind_executor(executor_, [self = shared_from_this()](std::error_code ec) {
        if (ec || self->closed_) return;
        // The handshake or the first authenticated call did not come in time.
        if (!self->handshaken_ || !self->authenticated_) self->close();
    }));
}

void Connection::on_settings() {
    if (handshaken_) return;
    handshaken_ = true;
    if (!authenticated_) arm_watch(opened_ + server_->options.auth_timeout);
}

void Connection::on_authenticated() {
    if (authenticated_) return;
    authenticated_ = true;
    watch_.cancel();
}

// ---------------------------------------------------------------------------------------------
// Request budgets

void Connection::recharge(Call& c) {
    size_t now = 0;
    if (c.state == Call::State::Reading && !c.abandoned)
        now = c.header_bytes + c.first_bytes + (c.reader ? c.reader->held() : 0);
    if (now >= c.charge) {
        held_ += now - c.charge;
        server_->quota.add(now - c.charge);
        c.charge = now;
        return;
    }
    const size_t freed = c.charge - now;
    c.charge = now;
    held_ -= freed;
    server_->quota.release(freed);
    settle_window();
}

void Connection::take_in(size_t len, size_t held_before) {
    // What these bytes added to the requests' holdings waits for the budgets; the rest (whole
    // messages read, bytes of calls already answered) goes back at once.
    const size_t grew = held_ > held_before ? std::min(len, held_ - held_before) : 0;
    if (len > grew) nghttp2_session_consume_connection(session_, len - grew);
    withheld_ += grew;
    settle_window();
    enforce_budgets(grew);
}

void Connection::settle_window() {
    for (;;) {
        if (closed_ || withheld_ == 0) return;
        // Given back only while what is held plus the whole window the client then has fits the
        // budget: what a client sends within its window never passes it.
        const int64_t unshut = int64_t(withheld_) - int64_t(window_);
        const int64_t own = int64_t(server_->options.connection_request_budget) - int64_t(held_) + unshut;
        const int64_t all = int64_t(server_->quota.limit()) - int64_t(server_->quota.held()) + unshut;
        const int64_t give = std::clamp(std::min(own, all), int64_t(0), int64_t(withheld_));
        if (give > 0) {
            nghttp2_session_consume_connection(session_, size_t(give));
            withheld_ -= size_t(give);
            schedule_write();
        }
        if (withheld_ > 0) {
            // nghttp2 tells the client of bytes given back only once they make half the window,
            // which the withheld ones may never let them reach: tell it at once.
            const int32_t given =
                nghttp2_session_get_effective_recv_data_length(session_) - int32_t(withheld_);
            if (given > 0 && nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, given) == 0)
                schedule_write();
        }
        if (withheld_ == 0 || all >= own || quota_waiting_) return;
        // The service's budget keeps the window shut: look again when a connection gives back,
        // and once more now for a release that came before the registration.
        quota_waiting_ = true;
        server_->quota.wait([weak = weak_from_this(), executor = executor_] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    self->quota_waiting_ = false;
                    self->settle_window();
                    self->enforce_budgets(0);
                }
            });
        });
    }
}

void Connection::enforce_budgets(size_t added) {
    while (!closed_) {
        const size_t budget = server_->options.connection_request_budget;
        const auto& quota = server_->quota;
        const bool own_over = held_ > budget;
        // The server's budget is passed through other connections' windows as well: the one that
        // adds to it pays for what it added, not a call whose request merely came in meanwhile.
        const bool all_over = added > 0 && quota.held() > quota.limit();
        // The connection's own budget keeps the window shut and the client can send nothing
        // more: the bytes it holds can never make whole requests. (Shut by the server's budget, it
        // opens again when other connections give back.)
        const bool own_binds =
            int64_t(budget) - int64_t(held_) <= int64_t(quota.limit()) - int64_t(quota.held());
        const bool stuck = withheld_ > 0 && own_binds && nghttp2_session_get_local_window_size(session_) <= 0;
        if (!own_over && !all_over && !stuck) return;
        Call* newest = nullptr;
        for (auto it = calls_.rbegin(); it != calls_.rend() && !newest; ++it)
            if (it->second->charge > 0) newest = it->second.get();
        if (!newest) return;
        const size_t freed = newest->charge;
        newest->reset_code = NGHTTP2_ENHANCE_YOUR_CALM;
        submit_trailers_only(*newest, own_over || !all_over ? budget_refusal(held_, budget, false)
                                                            : budget_refusal(quota.held(), quota.limit(), true));
        added -= std::min(added, freed);
    }
}

// ---------------------------------------------------------------------------------------------
// nghttp2 callbacks (always inside mem_recv / mem_send on the connection's executor)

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
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->on_settings();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto c = self->find_shared(frame->hd.stream_id);
    if (!c) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        self->on_request_headers(c);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->on_body_end(c);
    return 0;
}

int Connection::cb_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                              size_t len, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    // A stream's own window goes back at once: the connection's bounds what all of them hold.
    nghttp2_session_consume_stream(session, stream_id, len);
    const size_t held_before = self->held_;
    if (auto c = self->find_shared(stream_id)) self->on_data(c, data, len);
    self->take_in(len, held_before);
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

int Connection::cb_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        // Answered before the request body ended (a refusal): tell the client to stop sending.
        if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            const Call* c = self->find(frame->hd.stream_id);
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      c ? c->reset_code : uint32_t(NGHTTP2_NO_ERROR));
        }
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

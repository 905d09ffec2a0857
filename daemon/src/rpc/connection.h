// One accepted HTTP/2 connection: the nghttp2 session and its callbacks, socket reads and
// writes, per-stream response buffers and flow control. The connection, its calls' coroutines
// and their timers all run on one io_context that a single thread runs, so nothing here takes a
// strand or a lock, and no step is posted: requests read in one cycle are started at the end of
// it, and what they answer at once goes out in that cycle's write. The calls are started through
// their route (call_runner.h) and answer through the response members below.
//
// While an endless stream delivers items, the client's acknowledgements of them (a grpc client
// sends a WINDOW_UPDATE pair after every item) do not wake the thread each: the socket reports
// readable only from a low mark that any request reaches, and each item's wake-up also takes what
// came in below it. A while after the last item every byte wakes the thread again.
//
// Flow control is the connection's own (nghttp2's automatic window updates are off): a stream's
// window goes back as soon as its bytes are read, the connection's only while the request bytes
// that unfinished requests hold stay within the budgets of ServerOptions (with what the client
// may still send counted in). A connection that has not finished its handshake, or made no call
// with the token, within its time is closed; the server may close one that has made none at any
// time to make room (shed()).
//
// A connection whose session has nothing more to send or read (a stop, the client's GOAWAY) ends
// with a FIN after its last frames and reads on until the peer closes too, a second at most.
#pragma once

#include "daemon/src/rpc/call_handling.h"
#include "daemon/src/rpc/request_quota.h"
#include "daemon/src/rpc/tessard_server.h"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <google/protobuf/message.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessard::rpc {

struct Route;

using ConnectionExecutor = asio::io_context::executor_type;

// A stream whose unsent bytes reach this is not asked for more items until they drain below
// the low mark, so a client that stops reading costs bounded memory.
inline constexpr size_t kHighWater = 256 * 1024;
inline constexpr size_t kLowWater = 64 * 1024;
// A stream buffers items up to this before handing them over while its source has more at once.
inline constexpr size_t kStreamBufferStart = 8192;
inline constexpr size_t kStreamBufferHandOver = 32768;
inline constexpr uint64_t kMaxReplyBytes = uint64_t(1) << 32;

// What every connection of one server shares; the server outlives none of its connections.
class ServerContext {
public:
    ServerContext(std::shared_ptr<TessardService> service, std::string token, ServerOptions options)
        : service(std::move(service)), token(std::move(token)), options(options),
          quota(options.request_budget) {}
    virtual ~ServerContext() = default;
    // A connection has closed; called on the connection's executor.
    virtual void connection_closed() = 0;

    const std::shared_ptr<TessardService> service;
    const std::string token;
    const ServerOptions options;
    RequestQuota quota; // request bytes held by unfinished requests on every connection
};

// One HTTP/2 stream carrying one call. Lives in its connection's table until nghttp2 closes the
// stream, and in the call's coroutine until that ends.
struct Call {
    enum class State { Headers, Reading, Running, Streaming, Finished };

    int32_t id = 0;
    State state = State::Headers;
    bool abandoned = false; // the response is settled elsewhere; the coroutine only unwinds
    bool running = false;   // its coroutine has been started and has not returned yet
    const Route* route = nullptr;
    bool endless = false; // a stream that never ends by itself (Subscribe)
    std::string path;
    std::optional<std::string> encoding;
    std::optional<std::string> timeout;
    Metadata metadata;
    size_t header_bytes = 0;
    size_t first_bytes = 0; // the request message, decoded while the body has not ended
    size_t charge = 0;      // what the call holds in its connection's and the server's budgets
    // The reset that follows an answer given before the request body ended.
    uint32_t reset_code = NGHTTP2_NO_ERROR;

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

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ConnectionExecutor executor, asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> server);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const ConnectionExecutor& executor() const { return executor_; }

    void start();
    // Whether a call with the right token has come, and whether the connection has closed; from
    // any thread.
    bool authenticated() const { return authenticated_.load(); }
    bool gone() const { return gone_.load(); }
    // Closes the connection at once, for the room its descriptor and memory give.
    void shed() { close(); }
    // GOAWAY now; endless streams end after the grace, other calls run to their end.
    void shutdown(std::chrono::milliseconds grace);

    // ---- Answers, from the call's coroutine --------------------------------------------------
    bool live(const Call& c) const { return !closed_ && !c.abandoned; }
    // Whether endless streams are already being ended by a stop.
    bool grace_over() const { return grace_over_; }
    // Headers with the status only (no body): a refusal or a failed call.
    void submit_trailers_only(Call& c, const GrpcStatus& st);
    void deliver_unary(Call& c, const Metadata& md, const std::string& encoded);
    void start_stream(Call& c, const Metadata& md);
    // Hands the buffered frames of a stream to nghttp2; `buf` is left empty.
    void push(Call& c, std::string& buf);
    void end_stream(Call& c, const GrpcStatus& st);
    // Waits until the stream's unsent bytes fall below the low mark (or the call ends).
    asio::awaitable<void> wait_drain(std::shared_ptr<Call> c);

private:
    void do_read(); // waits until the socket is readable
    // Reads what the socket holds (a few buffers at most, the rest posted); false once closed.
    bool read_available();
    // Feeds `n` bytes of read_buf_ to the session and runs the cycle; false once closed.
    bool read_cycle(size_t n);
    void batch_acknowledgements(); // an endless stream's item went out
    void post_take();              // take_waiting() once, in a later turn
    void take_waiting();           // what the socket holds below the mark
    void arm_batch_end();
    void do_write();
    void write_rest(size_t offset); // what the socket did not take at once, from `offset`
    void schedule_write();
    void start_calls();
    void emit_cancels();
    void close();
    // Everything is said: a FIN after the last frames, then what the peer still sends is dropped
    // until it closes too (or a bound passes), so that no unread byte turns the close into a reset.
    void linger();
    void abandon(const std::shared_ptr<Call>& c);
    void finish(Call& c);
    void end_remaining();
    void arm_close_when_settled();
    int submit_headers(Call& c, std::vector<nghttp2_nv>& nva, bool with_body);
    void submit_unimplemented(Call& c);

    void on_request_headers(const std::shared_ptr<Call>& c);
    void on_data(const std::shared_ptr<Call>& c, const uint8_t* data, size_t len);
    void on_body_end(const std::shared_ptr<Call>& c);
    void on_deadline(const std::shared_ptr<Call>& c);

    // ---- Handshake and authentication times ----------------------------------------------------
    void arm_watch(std::chrono::steady_clock::time_point at);
    void on_settings();      // the client's first SETTINGS: the handshake is complete
    void on_authenticated(); // a call passed the token check

    // ---- Request budgets -----------------------------------------------------------------------
    // Brings the call's charge in line with what it holds now.
    void recharge(Call& c);
    // `len` bytes of DATA came; `held_before` is held_ before they were read.
    void take_in(size_t len, size_t held_before);
    // Gives back as much of the withheld window as the budgets allow.
    void settle_window();
    // Resets the newest stream holding bytes while the connection's budget is passed or its client
    // is stuck, and while the server's is passed until streams holding the `added` bytes that came
    // have gone.
    void enforce_budgets(size_t added);

    Call* find(int32_t id);
    std::shared_ptr<Call> find_shared(int32_t id);

    static int cb_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int cb_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*,
                         size_t, uint8_t, void*);
    static int cb_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int cb_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
    static int cb_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
    static int cb_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static ssize_t cb_read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                                void*);

    ConnectionExecutor executor_;
    asio::ip::tcp::socket socket_;
    std::shared_ptr<ServerContext> server_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Call>> calls_;
    std::array<uint8_t, 16384> read_buf_; // not cleared: only what a read wrote is fed
    std::string write_buf_;
    bool writing_ = false;
    bool in_session_ = false;    // inside nghttp2_session_mem_recv / mem_send
    bool in_read_cycle_ = false; // the read handler writes once it has started the calls
    std::vector<std::shared_ptr<Call>> to_start_;  // requests complete in this read
    std::vector<std::shared_ptr<Call>> to_cancel_; // calls dropped inside an nghttp2 callback
    bool closed_ = false;
    bool shutting_down_ = false;
    bool lingering_ = false;
    size_t dropped_ = 0; // bytes read and dropped while lingering

    asio::steady_timer watch_; // the handshake, then the first authenticated call
    std::chrono::steady_clock::time_point opened_;
    bool handshaken_ = false;
    std::atomic<bool> authenticated_{false};
    std::atomic<bool> gone_{false}; // closed_, for other threads

    size_t window_ = 0;   // the connection window announced to the client
    size_t held_ = 0;     // request bytes this connection's unfinished requests hold
    size_t withheld_ = 0; // bytes read whose connection window has not been given back
    bool quota_waiting_ = false;
    bool grace_over_ = false;  // endless streams have been ended; others run to their end
    bool close_armed_ = false; // the final write-out bound is running
    asio::steady_timer grace_;
    asio::steady_timer linger_; // the bound on reading on after the last frames

    bool batching_ = false;        // the low mark is in force
    bool batching_failed_ = false; // the platform has no low mark: every byte wakes the thread
    bool take_posted_ = false;
    std::chrono::steady_clock::time_point last_item_{};
    asio::steady_timer batch_end_;
};

} // namespace tessard::rpc

// TessardServer: cleartext HTTP/2 (prior knowledge) on 127.0.0.1 carrying tessard.v1.Tessard.
//
// Every request under "/tessard.v1.Tessard/" meets check_token first, then is routed by its exact
// path to its operation; any other path gets the bare status-12 answer without a token check.
// Connections are dealt out over the io_contexts it is given, in turn. A connection, its calls'
// coroutines, their timers and its socket writes all stay on its io_context, so each of them
// must be run by exactly one thread (asio::io_context(1) and one io.run()): nothing on a
// connection is guarded against a second thread.
//
//   std::vector<asio::io_context*> ios = ...;    // one per worker thread
//   TessardServer server(ios, service, token);
//   auto port = server.listen();                 // 127.0.0.1, port chosen by the system
//   asio::co_spawn(*ios[0], server.serve(), on_done); // completes after stop() has drained
//   ... one thread per io_context runs io.run() ...
//   server.stop();                               // from any thread
#pragma once

#include "base/result.h"
#include "daemon/src/rpc/tessard_service.h"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessard::rpc {

struct ServerOptions {
    // Largest request message accepted.
    size_t receive_limit = 4194304;
    // SETTINGS_MAX_CONCURRENT_STREAMS announced and enforced per connection.
    uint32_t max_concurrent_streams = 256;
    // How long a graceful stop lets a never-ending stream (Subscribe) run before ending it with
    // status 0. Unary calls and finite streams whose operation runs are not bounded by it: the
    // stop waits for their own end.
    std::chrono::milliseconds stop_grace{3000};

    // A connection that has not sent the HTTP/2 preface and its SETTINGS within this is closed.
    // Local clients send both at once; gRPC servers allow 120 s, far more than loopback needs.
    std::chrono::milliseconds handshake_timeout{10000};
    // A connection that has made no call with the right token this long after it was opened is
    // closed: a client with the token calls at once, and nobody else has any use for one.
    std::chrono::milliseconds auth_timeout{20000};
    // Connections kept open at most; 0: the descriptor limit (RLIMIT_NOFILE) less a reserve for
    // everything else the service opens. Past it, each new connection closes the oldest one that
    // has made no authenticated call, so a client with the token always gets in.
    size_t max_connections = 0;
    // Request bytes that unfinished requests may hold (the part of a message that has come, the
    // request message of a call whose body has not ended, their headers), per connection and in
    // all. A connection's window is given back only while what it holds plus what its client may
    // still send stays within both; past them, or when its client has no window left while they
    // keep it shut, the newest stream holding bytes is answered with status 8 and reset.
    size_t connection_request_budget = size_t(64) << 20;
    size_t request_budget = size_t(256) << 20;
};

class TessardServer {
public:
    // `ios` not empty; the accept loop runs on the first.
    TessardServer(std::vector<asio::io_context*> ios, std::shared_ptr<TessardService> service,
                  std::string session_token, ServerOptions options = {});
    // Every connection on the one io_context.
    TessardServer(asio::io_context& io, std::shared_ptr<TessardService> service,
                  std::string session_token, ServerOptions options = {});
    ~TessardServer();
    TessardServer(const TessardServer&) = delete;
    TessardServer& operator=(const TessardServer&) = delete;

    // Binds 127.0.0.1:port (0: the system chooses) and listens; gives the bound port.
    Result<uint16_t> listen(uint16_t port = 0);

    // Accepts and serves connections until stop() (or an accept failure that cannot be skipped),
    // then stops gracefully and completes once every connection has closed. Needs listen().
    // Running out of descriptors or memory is not such a failure: the accept is tried again
    // after a short pause. Listening and accepted sockets are closed on exec.
    asio::awaitable<Status> serve();

    // Starts the graceful stop: no new connections, GOAWAY on every open one, running calls and
    // finite streams finish, Subscribe streams end after the grace. Safe from any thread, any
    // number of times.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tessard::rpc

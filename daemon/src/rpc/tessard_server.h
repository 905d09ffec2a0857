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

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/result.h"
#include "daemon/src/rpc/tessard_service.h"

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

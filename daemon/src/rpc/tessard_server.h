// TessardServer: cleartext HTTP/2 (prior knowledge) on 127.0.0.1 carrying tessard.v1.Tessard.
//
// Every request under "/tessard.v1.Tessard/" meets check_token first, then is routed by its exact
// path to its operation; any other path gets the bare status-12 answer without a token check.
// One io_context runs every connection (each on its own strand), call and stream; run it on as
// many threads as you like.
//
//   asio::io_context io;
//   TessardServer server(io, service, token);
//   auto port = server.listen();                 // 127.0.0.1, port chosen by the system
//   asio::co_spawn(io, server.serve(), on_done); // completes after stop() has drained
//   ... threads run io.run() ...
//   server.stop();                               // from any thread
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "daemon/src/common/result.h"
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

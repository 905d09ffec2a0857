#include "daemon/src/rpc/tessard_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "daemon/src/rpc/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace tessard::rpc {

namespace {

using asio::ip::tcp;

// Closed connections whose memory is handed back to the system together, a while after the last.
constexpr size_t kTrimBatch = 64;
constexpr std::chrono::seconds kTrimDelay{1};

// The accept loop and the connection count; its members run on its own strand of the first
// io_context. Accepted connections are dealt out over the io_contexts in turn.
struct ServerCore final : ServerContext, std::enable_shared_from_this<ServerCore> {
    ServerCore(std::vector<asio::io_context*> ios, std::shared_ptr<TessardService> s, std::string t,
               ServerOptions o)
        : ServerContext(std::move(s), std::move(t), o), ios(std::move(ios)),
          strand(asio::make_strand(*this->ios.at(0))), acceptor(strand), drained(strand), pause(strand),
          trim(strand) {}

    asio::awaitable<Status> run();
    void connection_closed() override {
        asio::post(strand, [self = shared_from_this()] {
            if (self->open > 0) --self->open;
            self->drained.cancel();
            self->trim_later();
        });
    }
    // Closes the oldest connection that has made no authenticated call; false when there is none.
    bool shed_oldest();
    void trim_later();

    const std::vector<asio::io_context*> ios;
    size_t next_io = 0;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    asio::steady_timer drained;
    asio::steady_timer pause; // the wait after an accept that found no descriptor or memory
    asio::steady_timer trim;
    std::list<std::weak_ptr<Connection>> connections; // in the order they came
    size_t open = 0;
    size_t untrimmed = 0; // connections closed since memory was last handed back
    bool trim_armed = false;
    bool stopping = false;
};

bool ServerCore::shed_oldest() {
    for (auto it = connections.begin(); it != connections.end();) {
        auto c = it->lock();
        if (!c || c->gone()) {
            it = connections.erase(it);
            continue;
        }
        if (c->authenticated()) {
            ++it;
            continue;
        }
        connections.erase(it);
        asio::post(c->executor(), [c] { c->shed(); });
        return true;
    }
    return false;
}

void ServerCore::trim_later() {
    ++untrimmed;
    if (trim_armed || untrimmed < kTrimBatch) return;
    // The allocator keeps what many closed connections freed, scattered among what is still in
    // use; handed back once a batch has closed.
    trim_armed = true;
    trim.expires_after(kTrimDelay);
    trim.async_wait([self = shared_from_this()](std::error_code ec) {
        self->trim_armed = false;
        if (ec) return;
        self->untrimmed = 0;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    });
}

// Connections kept at most: the descriptor limit less an eighth (at most 1,024) for what the
// service opens besides them (its threads' reactors, devices, profile files, downloads). Where
// that is not enough, an accept that finds no descriptor makes room as well.
size_t connection_cap(size_t configured) {
    if (configured > 0) return configured;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const size_t n = size_t(limit.rlim_cur);
    const size_t reserve = std::clamp(n / 8, size_t(8), size_t(1024));
    return n > reserve ? n - reserve : 1;
}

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
    const size_t cap = connection_cap(options.max_connections);
    while (!stopping) {
        ConnectionExecutor conn_executor = ios[next_io]->get_executor();
        tcp::socket socket(conn_executor);
        std::error_code ec = co_await accept_one(acceptor, socket);
        if (stopping) break;
        if (ec) {
            if (skippable_accept_error(ec)) continue;
            if (resource_accept_error(ec)) {
                // Room from a connection that has made no authenticated call (tried again once it
                // has closed), else from one that closes by itself meanwhile.
                auto& wait = shed_oldest() ? drained : pause;
                wait.expires_after(kAcceptPause);
                std::error_code ignored;
                co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            break; // serving ends as on a stop
        }
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // At the limit, a new connection makes room for itself.
        if (open >= cap) shed_oldest();
        // Not make_shared: the list's weak reference would keep the whole connection's memory.
        auto conn =
            std::shared_ptr<Connection>(new Connection(conn_executor, std::move(socket), shared_from_this()));
        if (connections.size() > 2 * open + 64)
            std::erase_if(connections, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
        connections.push_back(conn);
        ++open;
        next_io = (next_io + 1) % ios.size();
        asio::post(conn_executor, [conn] { conn->start(); });
    }
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : connections) {
        if (auto c = w.lock()) {
            asio::post(c->executor(), [c, grace = options.stop_grace] { c->shutdown(grace); });
        }
    }
    while (open > 0) {
        drained.expires_at(asio::steady_timer::time_point::max());
        std::error_code wait_ec;
        co_await drained.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    }
    trim.cancel();
    co_return Status{};
}

struct TessardServer::Impl {
    std::shared_ptr<ServerCore> core;
};

TessardServer::TessardServer(std::vector<asio::io_context*> ios, std::shared_ptr<TessardService> service,
                             std::string session_token, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
    impl_->core = std::make_shared<ServerCore>(std::move(ios), std::move(service), std::move(session_token), options);
}

TessardServer::TessardServer(asio::io_context& io, std::shared_ptr<TessardService> service,
                             std::string session_token, ServerOptions options)
    : TessardServer(std::vector<asio::io_context*>{&io}, std::move(service), std::move(session_token), options) {}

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

} // namespace tessard::rpc

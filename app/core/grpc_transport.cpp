/*
 * Loads app_grpc.so at run time and makes connections through its entry point. One Loader does the
 * load once, on its own thread; startLoadingGrpc can begin it early, and the factory waits for it
 * to finish. When the load fails the factory still returns a connection, whose calls each end with
 * the reason.
 */
#include "app/core/grpc_transport.h"

#include <QString>

#include <dlfcn.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessard::app {

namespace {

using Connect = decltype(&tessard_grpc_connect);
using Start = decltype(&tessard_grpc_start);

// The library's file: beside the one that holds this code (app.so, or a test program).
std::string libraryPath() {
  // dladdr names the file that contains this function's address: "/opt/x/app.so" gives
  // "/opt/x/app_grpc.so". Without a slash the bare name is left, and dlopen looks for it on its
  // search path.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&libraryPath), &info) == 0 || !info.dli_fname)
    return "app_grpc.so";
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "app_grpc.so";
}

class Loader {
 public:
  static Loader& instance() {
    static auto* loader = new Loader;  // never freed: its thread may outlive static teardown
    return *loader;
  }

  void start() {
    std::lock_guard lock(_mutex);
    // The exchange under the lock lets the first caller start the thread; later calls return at
    // once.
    if (std::exchange(_started, true)) return;
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "grpc loader");
      load();
    }).detach();
  }

  // The connect entry, or null with the reason; waits for the load.
  Connect wait(QString* reason) {
    // Starts the load if nobody has. start() must release _mutex before it is locked here, as a
    // std::mutex cannot be taken twice by one thread. The predicate also covers a load that
    // finished before the wait began.
    start();
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [this] { return _done; });
    *reason = _reason;
    return _connect;
  }

 private:
  void load() {
    const std::string path = libraryPath();
    Connect connect = nullptr;
    QString reason;
    // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first
    // call; RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
    if (void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      auto start = reinterpret_cast<Start>(::dlsym(library, "tessard_grpc_start"));
      connect = reinterpret_cast<Connect>(::dlsym(library, "tessard_grpc_connect"));
      if (!start || !connect) {
        connect = nullptr;
        reason = QStringLiteral("%1 has no service client entry").arg(QString::fromStdString(path));
      } else {
        // Runs on the loader thread before _done is set, so no connection is made until it has
        // returned.
        start();
      }
    } else {
      const char* error = ::dlerror();
      reason = QString::fromLocal8Bit(error ? error : path.c_str());
    }
    // The slow work above runs unlocked; the result and _done are published together, so a waiter
    // sees both.
    std::lock_guard lock(_mutex);
    _connect = connect;
    _reason = reason;
    _done = true;
    _ready.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _ready;
  bool _started = false;
  bool _done = false;
  Connect _connect = nullptr;
  QString _reason;
};

// What a connection is when the library could not be loaded: every call ends with the reason.
class UnloadedConnection final : public TessardConnection {
 public:
  explicit UnloadedConnection(QString reason) : _reason(std::move(reason)) {}

 protected:
  void startCall(const CallHandlePtr& call,
                 std::shared_ptr<const google::protobuf::Message>) override {
    const QString text = QStringLiteral("the service client could not be loaded: %1").arg(_reason);
    call->postEnd(CallStatus{kStatusUnavailable, text});
  }

 private:
  QString _reason;
};

}  // namespace

void startLoadingGrpc() { Loader::instance().start(); }

ConnectionFactory grpcConnectionFactory() {
  return [](int port, const QString& token) -> std::shared_ptr<TessardConnection> {
    QString reason;
    // Blocks the calling thread until the load has ended; later connections get the stored result
    // without waiting.
    Connect connect = Loader::instance().wait(&reason);
    if (!connect) return std::make_shared<UnloadedConnection>(reason);
    std::shared_ptr<TessardConnection> connection;
    connect(port, &token, &connection);
    return connection;
  };
}

}  // namespace tessard::app

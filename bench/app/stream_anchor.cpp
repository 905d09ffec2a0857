// The app bench's stream anchor: the least grpc++ costs for the app's live stream. One channel
// made as the app makes it (app/core/grpc_channel.h), one Subscribe with page "app" and the
// session token, read through grpc's callback API as the app reads it, each item counted and
// dropped. Nothing else: no Qt, no UI thread.
// Standard output: "ready" once the first item came; then each line on standard input is answered
// with "{items} {message bytes}" so far. When standard input ends the call is cancelled and the
// program exits (status 1 if the call ended by itself before).
// Usage: app_bench_stream_anchor PORT TOKEN
#include "app/core/grpc_channel.h"
#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

namespace {

class Reader final : public grpc::ClientReadReactor<tessard::v1::DeviceUpdate> {
 public:
  grpc::ClientContext context;
  std::atomic<long long> items{0}, bytes{0};

  void start(tessard::v1::Tessard::Stub& stub) {
    _request.set_page("app");
    stub.async()->Subscribe(&context, &_request, this);
    StartRead(&_item);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    bytes.fetch_add(static_cast<long long>(_item.ByteSizeLong()), std::memory_order_relaxed);
    if (items.fetch_add(1, std::memory_order_relaxed) == 0) signal();
    _item.Clear();
    StartRead(&_item);
  }

  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard lock(_mutex);
      _done = true;
      _status = status;
    }
    _changed.notify_all();
  }

  // Until the first item or the end; false at the end.
  bool waitFirst() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _done || items.load() > 0; });
    return !_done;
  }

  bool done() {
    std::lock_guard lock(_mutex);
    return _done;
  }

  void waitDone() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _done; });
  }

  std::string statusText() {
    std::lock_guard lock(_mutex);
    return std::to_string(int(_status.error_code())) + " " + _status.error_message();
  }

 private:
  void signal() {
    { std::lock_guard lock(_mutex); }
    _changed.notify_all();
  }

  tessard::v1::SubscribeRequest _request;
  tessard::v1::DeviceUpdate _item;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  grpc::Status _status;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_bench_stream_anchor PORT TOKEN\n");
    return 2;
  }
  auto channel = tessard::app::makeServiceChannel(std::atoi(argv[1]));
  auto stub = tessard::v1::Tessard::NewStub(channel);
  Reader reader;
  reader.context.AddMetadata("authorization", argv[2]);
  reader.start(*stub);
  if (!reader.waitFirst()) {
    std::fprintf(stderr, "app_bench_stream_anchor: the call ended before its first item: %s\n",
                 reader.statusText().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("%lld %lld\n", reader.items.load(), reader.bytes.load());
    std::fflush(stdout);
  }
  const bool endedEarly = reader.done();
  reader.context.TryCancel();
  reader.waitDone();
  // As the app does: grpc is not torn down at exit.
  std::fflush(stdout);
  std::_Exit(endedEarly ? 1 : 0);
}

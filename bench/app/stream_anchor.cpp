// The app bench's stream anchor: the least grpc++ costs for the app's live stream. One channel
// made as the app makes it (app/grpc/grpc_channel.h), one Subscribe with page "app" and the
// session token, each item counted and dropped; nothing else: no Qt, no UI thread. Read in one of
// two ways:
// - "queue" (the default, as the app reads): grpc's asynchronous API on one completion queue
//   that one thread reads;
// - "callback": grpc's callback API (a ClientReadReactor), whose threads grpc makes itself.
// Standard output: "ready" once the first item came; then each line on standard input is answered
// with "{items} {message bytes}" so far. When standard input ends the program exits (status 1 if
// the call had ended by itself before).
// Usage: app_bench_stream_anchor PORT TOKEN [queue|callback]
#include "app/grpc/grpc_channel.h"
#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using tessard::v1::DeviceUpdate;

// What either way of reading counts, and the call's end.
class Counts {
 public:
  std::atomic<long long> items{0}, bytes{0};

  void item(const DeviceUpdate& update) {
    bytes.fetch_add(static_cast<long long>(update.ByteSizeLong()), std::memory_order_relaxed);
    if (items.fetch_add(1, std::memory_order_relaxed) == 0) {
      { std::lock_guard lock(_mutex); }
      _changed.notify_all();
    }
  }

  void ended(const grpc::Status& status) {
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

  std::string statusText() {
    std::lock_guard lock(_mutex);
    return std::to_string(int(_status.error_code())) + " " + _status.error_message();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  grpc::Status _status;
};

class Reactor final : public grpc::ClientReadReactor<DeviceUpdate> {
 public:
  Reactor(tessard::v1::Tessard::Stub& stub, grpc::ClientContext& context,
          const tessard::v1::SubscribeRequest& request, Counts& counts)
      : _counts(counts) {
    stub.async()->Subscribe(&context, &request, this);
    StartRead(&_item);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone follows
    _counts.item(_item);
    _item.Clear();
    StartRead(&_item);
  }

  void OnDone(const grpc::Status& status) override { _counts.ended(status); }

 private:
  Counts& _counts;
  DeviceUpdate _item;
};

// The start, then reads until one fails, then the status: one operation at a time.
void readFromQueue(tessard::v1::Tessard::Stub& stub, grpc::ClientContext& context,
                   const tessard::v1::SubscribeRequest& request, Counts& counts) {
  grpc::CompletionQueue queue;
  auto reader = stub.PrepareAsyncSubscribe(&context, request, &queue);
  DeviceUpdate item;
  grpc::Status status;
  enum { starting, reading, finishing } phase = starting;
  reader->StartCall(&phase);
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
    if (phase == finishing) break;
    if (phase == reading && ok) {
      counts.item(item);
      item.Clear();
    }
    if (ok) {
      phase = reading;
      reader->Read(&item, &phase);
    } else {
      phase = finishing;
      reader->Finish(&status, &phase);
    }
  }
  counts.ended(status);
}

}  // namespace

int main(int argc, char** argv) {
  const bool callback = argc == 4 && std::strcmp(argv[3], "callback") == 0;
  if (argc < 3 || argc > 4 || (argc == 4 && !callback && std::strcmp(argv[3], "queue") != 0)) {
    std::fprintf(stderr, "usage: app_bench_stream_anchor PORT TOKEN [queue|callback]\n");
    return 2;
  }
  auto channel = tessard::app::makeServiceChannel(std::atoi(argv[1]));
  auto stub = tessard::v1::Tessard::NewStub(channel);
  grpc::ClientContext context;
  context.AddMetadata("authorization", argv[2]);
  tessard::v1::SubscribeRequest request;
  request.set_page("app");
  Counts counts;
  std::unique_ptr<Reactor> reactor;
  if (callback) reactor = std::make_unique<Reactor>(*stub, context, request, counts);
  else std::thread([&] { readFromQueue(*stub, context, request, counts); }).detach();
  if (!counts.waitFirst()) {
    std::fprintf(stderr, "app_bench_stream_anchor: the call ended before its first item: %s\n",
                 counts.statusText().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::printf("%lld %lld\n", counts.items.load(), counts.bytes.load());
    std::fflush(stdout);
  }
  // As the app does, grpc is not torn down at exit; nor is the call waited for.
  std::fflush(stdout);
  std::_Exit(counts.done() ? 1 : 0);
}

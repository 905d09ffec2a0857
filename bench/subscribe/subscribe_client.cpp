// The bench's subscribers: COUNT Subscribe calls, each on a channel (and connection) of its own,
// each read on a thread of its own. Prints "ready" once every call has its first item; then each
// line "count" on standard input is answered with the number of items so far. When standard input
// ends the calls are cancelled and OUT gets one line per item: "{subscriber} {CLOCK_MONOTONIC
// seconds} {pedals_basic throttle, or -1}".
// A call that has no first item within 10 s is cancelled and made again on a new channel (the
// grpc++ client now and then never sends a new channel's first call); each retry is told on
// standard error, and after three the client gives up with exit status 1.
// Usage: subscribe_client PORT TOKEN COUNT OUT
#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kFirstItemWithin = std::chrono::seconds(10);
constexpr int kMaxRetries = 3;

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Item {
    double at;
    long long throttle;
};

struct Subscriber {
    std::string target, token;
    std::mutex mutex; // guards context against a cancel from the main thread
    std::unique_ptr<grpc::ClientContext> context;
    bool stopping = false;
    std::atomic<bool> started{false};
    std::atomic<int> attempts{0};
    std::vector<Item> items;
    std::thread thread;

    std::shared_ptr<grpc::Channel> new_channel() const {
        grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1); // a connection of its own
        return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    }

    void cancel() {
        std::lock_guard<std::mutex> lock(mutex);
        if (context) context->TryCancel();
    }

    // Reads until the call ends; again on a new channel while the call ended before its first item.
    void run(std::atomic<long long>& total) {
        while (attempts.fetch_add(1) <= kMaxRetries) {
            auto stub = tessard::v1::Tessard::NewStub(new_channel());
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return;
                context = std::make_unique<grpc::ClientContext>();
                context->AddMetadata("authorization", token);
            }
            tessard::v1::SubscribeRequest request;
            request.set_page("bench");
            auto reader = stub->Subscribe(context.get(), request);
            tessard::v1::DeviceUpdate update;
            while (reader->Read(&update)) {
                double at = now();
                long long throttle = -1;
                for (const auto& p : update.devices())
                    if (p.model_id() == "pedals_basic" && p.has_pedals()) throttle = p.pedals().throttle();
                items.push_back({at, throttle});
                total.fetch_add(1, std::memory_order_relaxed);
                started.store(true);
            }
            auto status = reader->Finish();
            if (started.load()) return;
            std::fprintf(stderr, "subscriber: no first item (%d %s), trying again\n", int(status.error_code()),
                         status.error_message().c_str());
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: subscribe_client PORT TOKEN COUNT OUT\n");
        return 2;
    }
    const int count = std::stoi(argv[3]);
    std::atomic<long long> total{0};
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Subscriber>();
        s->target = std::string("127.0.0.1:") + argv[1];
        s->token = argv[2];
        s->items.reserve(1 << 16);
        subs.push_back(std::move(s));
    }
    for (auto& sp : subs) {
        Subscriber* s = sp.get();
        s->thread = std::thread([s, &total] { s->run(total); });
    }
    auto deadline = std::chrono::steady_clock::now() + kFirstItemWithin;
    bool failed = false;
    for (;;) {
        int started = 0;
        for (auto& s : subs) started += s->started.load() ? 1 : 0;
        if (started == count) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (auto& s : subs) {
                if (s->started.load()) continue;
                if (s->attempts.load() > kMaxRetries) failed = true;
                else s->cancel(); // its thread tries again
            }
            if (failed) break;
            deadline = std::chrono::steady_clock::now() + kFirstItemWithin;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!failed) {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            std::printf("%lld\n", total.load());
            std::fflush(stdout);
        }
    }
    for (auto& s : subs) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->stopping = true;
        }
        s->cancel();
    }
    for (auto& s : subs) s->thread.join();
    if (failed) {
        std::fprintf(stderr, "subscriber: no first item after %d tries\n", kMaxRetries + 1);
        return 1;
    }
    FILE* out = std::fopen(argv[4], "w");
    if (!out) return 1;
    for (size_t i = 0; i < subs.size(); ++i)
        for (const auto& it : subs[i]->items) std::fprintf(out, "%zu %.6f %lld\n", i, it.at, it.throttle);
    std::fclose(out);
    return 0;
}

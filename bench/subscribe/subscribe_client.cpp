// The bench's subscribers: COUNT Subscribe calls, each on a channel (and connection) of its own,
// each read on a thread of its own. Prints "ready" once every call has its first item; then each
// line "count" on standard input is answered with the number of items so far. When standard input
// ends the calls are cancelled and OUT gets one line per item: "{subscriber} {CLOCK_MONOTONIC
// seconds} {pedals_basic throttle, or -1}".
// Usage: subscribe_client PORT TOKEN COUNT OUT
#include <time.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/tessard.grpc.pb.h"

namespace {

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
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext context;
    std::vector<Item> items;
    std::thread thread;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: subscribe_client PORT TOKEN COUNT OUT\n");
        return 2;
    }
    const std::string target = std::string("127.0.0.1:") + argv[1];
    const std::string token = argv[2];
    const int count = std::stoi(argv[3]);
    std::atomic<long long> total{0};
    std::atomic<int> started{0};
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Subscriber>();
        grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1); // a connection of its own
        s->channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        s->items.reserve(1 << 16);
        subs.push_back(std::move(s));
    }
    for (auto& sp : subs) {
        Subscriber* s = sp.get();
        s->thread = std::thread([s, &token, &total, &started] {
            auto stub = tessard::v1::Tessard::NewStub(s->channel);
            s->context.AddMetadata("authorization", token);
            tessard::v1::SubscribeRequest request;
            request.set_page("bench");
            auto reader = stub->Subscribe(&s->context, request);
            tessard::v1::DeviceUpdate update;
            bool first = true;
            while (reader->Read(&update)) {
                double at = now();
                long long throttle = -1;
                for (const auto& p : update.devices())
                    if (p.model_id() == "pedals_basic" && p.has_pedals()) throttle = p.pedals().throttle();
                s->items.push_back({at, throttle});
                total.fetch_add(1, std::memory_order_relaxed);
                if (first) {
                    first = false;
                    started.fetch_add(1);
                }
            }
            reader->Finish();
        });
    }
    while (started.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%lld\n", total.load());
        std::fflush(stdout);
    }
    for (auto& s : subs) s->context.TryCancel();
    for (auto& s : subs) s->thread.join();
    FILE* out = std::fopen(argv[4], "w");
    if (!out) return 1;
    for (size_t i = 0; i < subs.size(); ++i)
        for (const auto& it : subs[i]->items) std::fprintf(out, "%zu %.6f %lld\n", i, it.at, it.throttle);
    std::fclose(out);
    return 0;
}

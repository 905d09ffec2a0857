// The server-wide budget for request bytes that unfinished requests hold. Connections on every
// thread add to it and give back to it; one that keeps its client's window shut because the
// server's budget is spent asks to be woken when bytes are given back anywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tessard::rpc {

class RequestQuota {
public:
    explicit RequestQuota(size_t limit) : limit_(limit) {}
    RequestQuota(const RequestQuota&) = delete;
    RequestQuota& operator=(const RequestQuota&) = delete;

    size_t limit() const { return limit_; }
    size_t held() const { return held_.load(); }

    void add(size_t n) { held_ += n; }
    // Gives `n` back and runs every wake-up registered until now, on this thread.
    void release(size_t n);
    // `wake` runs once, on the thread of the next release (it posts to where it belongs). A
    // release that came just before the registration is missed, so the caller looks again at
    // held() after registering.
    void wait(std::function<void()> wake);

private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::vector<std::function<void()>> wakes_;
};

} // namespace tessard::rpc

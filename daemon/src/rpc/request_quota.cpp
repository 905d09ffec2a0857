#include "daemon/src/rpc/request_quota.h"

#include <utility>

namespace tessard::rpc {

void RequestQuota::release(size_t n) {
    held_ -= n;
    // Sequentially consistent with wait(): a waiter that registered before this release is seen
    // here, or sees the lowered count itself.
    if (!waiting_.load()) return;
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakes.swap(wakes_);
        waiting_ = false;
    }
    for (auto& w : wakes) w();
}

void RequestQuota::wait(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wakes_.push_back(std::move(wake));
    waiting_ = true;
}

} // namespace tessard::rpc

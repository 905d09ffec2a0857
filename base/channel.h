// An unbounded first-in-first-out channel with any number of senders and one receiver.
//
//   auto [tx, rx] = make_channel<int>();
//   Sender<int> tx2 = tx;          // further senders are copies
//   tx.send(1);                    // never blocks; fails only once the receiver is gone
//   rx.try_recv();                 // never blocks: a value, Empty or Closed
//
// Closed means every sender is gone and nothing is queued. Once the Receiver is destroyed every
// send fails with "sending on a closed channel" and the value is dropped.
#pragma once

#include "base/result.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tessard {

inline constexpr const char* kClosedChannelMessage = "sending on a closed channel";

namespace channel_detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

} // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            shared_ = other.shared_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value. Fails (and drops the value) only when the receiver is gone.
    Status send(T value) const {
        if (!shared_) return Error(kClosedChannelMessage);
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return Error(kClosedChannelMessage);
            shared_->queue.push_back(std::move(value));
        }
        shared_->ready.notify_one();
        return {};
    }

    // True while the receiving end exists.
    bool receiver_alive() const {
        if (!shared_) return false;
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        attach();
    }
    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void detach() {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->ready.notify_all();
        shared_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    struct Empty {};
    struct Closed {};
    using TryRecv = std::variant<T, Empty, Closed>;

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Takes the oldest value without waiting: the value, Empty, or Closed (no sender left and
    // nothing queued).
    TryRecv try_recv() {
        std::lock_guard lock(shared_->mutex);
        return take_locked();
    }

    // Waits up to `timeout` for a value; Empty when none came in time.
    template <class Rep, class Period>
    TryRecv recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait_for(lock, timeout,
                                [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take_locked();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    TryRecv take_locked() {
        if (!shared_->queue.empty()) {
            T value = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return TryRecv(std::in_place_index<0>, std::move(value));
        }
        if (shared_->senders == 0) return TryRecv(std::in_place_index<2>);
        return TryRecv(std::in_place_index<1>);
    }

    void release() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue); // queued values die outside the lock
        }
        shared_.reset();
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

} // namespace tessard

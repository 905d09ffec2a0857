// Locks that stay failed ("poisoned") once a holder unwinds with an exception while holding them.
// The data behind a failed lock may be half-updated, so it is never handed out again: every later
// lock attempt gets an empty guard and the caller takes its own fallback.
//
//   PoisonableRwLock<Table> lock;
//   if (auto r = lock.read()) use(r->field);      else fallback();
//   if (auto w = lock.write()) w->field = 1;      else skip();
//
// poison_for_test() marks a lock failed without an exception, for tests of those fallbacks.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tessard {

namespace sync_detail {

// Marks `flag` when the guard it belongs to is destroyed by an exception that began after the
// guard was taken.
class UnwindWatch {
public:
    explicit UnwindWatch(std::atomic<bool>* flag) : flag_(flag), uncaught_(std::uncaught_exceptions()) {}
    UnwindWatch(UnwindWatch&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), uncaught_(o.uncaught_) {}
    UnwindWatch& operator=(UnwindWatch&&) = delete;
    ~UnwindWatch() {
        if (flag_ && std::uncaught_exceptions() > uncaught_) flag_->store(true);
    }

private:
    std::atomic<bool>* flag_;
    int uncaught_;
};

// The held lock and the data it guards; `Owner` alone makes a full one.
template <class Owner, class Lock, class Ptr>
class Guard {
public:
    Guard() = default;
    Guard(Guard&& o) noexcept
        : lock_(std::move(o.lock_)), data_(std::exchange(o.data_, nullptr)), watch_(std::move(o.watch_)) {}
    Guard& operator=(Guard&&) = delete;

    // False when the lock was poisoned: the guard holds nothing.
    explicit operator bool() const { return data_ != nullptr; }
    Ptr operator->() const { return data_; }
    auto& operator*() const { return *data_; }

private:
    friend Owner;
    Guard(Lock lock, Ptr data, std::atomic<bool>* flag) : lock_(std::move(lock)), data_(data), watch_(flag) {}
    Lock lock_;
    Ptr data_ = nullptr;
    // Declared last so it runs first, while the lock is still held.
    UnwindWatch watch_{nullptr};
};

} // namespace sync_detail

template <class T>
class PoisonableRwLock {
public:
    using ReadGuard = sync_detail::Guard<PoisonableRwLock, std::shared_lock<std::shared_mutex>, const T*>;
    using WriteGuard = sync_detail::Guard<PoisonableRwLock, std::unique_lock<std::shared_mutex>, T*>;

    PoisonableRwLock() = default;
    explicit PoisonableRwLock(T initial) : data_(std::move(initial)) {}
    PoisonableRwLock(const PoisonableRwLock&) = delete;
    PoisonableRwLock& operator=(const PoisonableRwLock&) = delete;

    // Shared access; an empty guard when poisoned.
    ReadGuard read() const {
        std::shared_lock lock(mutex_);
        if (poisoned_.load()) return {};
        return ReadGuard(std::move(lock), &data_, &poisoned_);
    }

    // Exclusive access; an empty guard when poisoned.
    WriteGuard write() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return {};
        return WriteGuard(std::move(lock), &data_, &poisoned_);
    }

    bool is_poisoned() const { return poisoned_.load(); }
    void poison_for_test() { poisoned_.store(true); }
    // The data whatever the state, without locking: only for tests that check what a poisoned
    // lock left behind while no writer runs.
    const T& data_for_test() const { return data_; }

private:
    mutable std::shared_mutex mutex_;
    mutable std::atomic<bool> poisoned_{false};
    T data_{};
};

// The same for a plain mutex (one holder at a time).
template <class T>
class PoisonableMutex {
public:
    using Guard = sync_detail::Guard<PoisonableMutex, std::unique_lock<std::mutex>, T*>;

    PoisonableMutex() = default;
    explicit PoisonableMutex(T initial) : data_(std::move(initial)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    Guard lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return {};
        return Guard(std::move(lock), &data_, &poisoned_);
    }

    bool is_poisoned() const { return poisoned_.load(); }
    void poison_for_test() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T data_{};
};

} // namespace tessard

// The channel and the poisonable locks.
#include "base/channel.h"
#include "base/poisonable_lock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessard {
namespace {

// T cannot be deduced from a type nested in Receiver<T>, so callers must spell it out, as in
// is_empty<int>(...).
template <class T>
bool is_empty(const typename Receiver<T>::TryRecv& r) {
    return std::holds_alternative<typename Receiver<T>::Empty>(r);
}
template <class T>
bool is_closed(const typename Receiver<T>::TryRecv& r) {
    return std::holds_alternative<typename Receiver<T>::Closed>(r);
}

TEST(CommandChannel, DeliversInSendOrderAndReportsEmptyWithoutBlocking) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(is_empty<int>(rx.try_recv()));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).ok());
    for (int i = 0; i < 5; ++i) {
        auto r = rx.try_recv();
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r), i);
    }
    EXPECT_TRUE(is_empty<int>(rx.try_recv()));
}

TEST(CommandChannel, ClosedOnlyWhenEverySenderIsGoneAndTheQueueIsDrained) {
    auto [tx, rx] = make_channel<int>();
    {
        // The copy raises the sender count from 1 to 2. The move on the next line hands over an
        // existing share, so the count stays 2 and falls to 0 when this block ends.
        Sender<int> copy = tx;
        Sender<int> moved = std::move(tx); // the moved-from end no longer counts
        ASSERT_TRUE(copy.send(1).ok());
        ASSERT_TRUE(moved.send(2).ok());
        // The moved-from end holds no shared state, so send fails before it reaches the queue and
        // 9 never appears among the values received below.
        EXPECT_FALSE(tx.send(9).ok());
    }
    // Both live senders are gone, but queued values are still delivered first.
    auto a = rx.try_recv();
    auto b = rx.try_recv();
    ASSERT_EQ(a.index(), 0u);
    ASSERT_EQ(b.index(), 0u);
    EXPECT_EQ(std::get<0>(a), 1);
    EXPECT_EQ(std::get<0>(b), 2);
    EXPECT_TRUE(is_closed<int>(rx.try_recv()));
}

TEST(CommandChannel, SendFailsOnceTheReceiverIsGoneAndDropsTheValue) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    auto refused = std::make_shared<int>(2);
    ASSERT_TRUE(tx.send(queued).ok());
    // Copied while the receiver still lives, so the loop below shows that both handles see the
    // same closed flag.
    Sender<std::shared_ptr<int>> other = tx;
    EXPECT_TRUE(tx.receiver_alive());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    // The receiver's release already destroyed the queued copy. Each refused send destroys its own
    // by-value parameter on return, which brings both use counts back to 1.
    for (auto* sender : {&tx, &other}) {
        auto sent = sender->send(refused);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message(), "sending on a closed channel");
    }
    // Neither the queued nor the refused value is kept alive by the channel.
    EXPECT_EQ(queued.use_count(), 1);
    EXPECT_EQ(refused.use_count(), 1);
}

TEST(CommandChannel, ManySendersKeepTheirOwnOrder) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender through its capture, and that copy leaves the
        // sender count once the thread is done with its closure.
        threads.emplace_back([t, tx = tx] {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}).ok());
        });
    }
    { auto drop = std::move(tx); }
    // next[t] is the index expected next from thread t. Values of different threads may interleave
    // freely; only the order within one thread is checked.
    std::vector<int> next(kThreads, 0);
    int received = 0;
    // Runs until Closed, index 2. That can only come because the test gave up its own sender
    // above; otherwise the count would stay at 1 and the last wait would time out as Empty.
    for (;;) {
        auto r = rx.recv_for(std::chrono::seconds(5));
        if (r.index() == 2) break;
        ASSERT_EQ(r.index(), 0u) << "timed out";
        auto [t, i] = std::get<0>(r);
        EXPECT_EQ(i, next[t]++);
        ++received;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(received, kThreads * kEach);
}

struct Table {
    int value = 0;
};

TEST(PoisonableRwLock, AnExceptionUnwindingThroughAWriterPoisonsForGood) {
    PoisonableRwLock<Table> lock;
    {
        auto w = lock.write();
        ASSERT_TRUE(w);
        w->value = 1;
    }
    // The guard recorded 0 uncaught exceptions when it was taken. Its destructor sees 1 during the
    // unwind, so it sets the flag while the lock is still held.
    EXPECT_THROW(
        {
            auto w = lock.write();
            w->value = 2;
            throw std::runtime_error("half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.is_poisoned());
    // An empty guard keeps no lock, so these repeated attempts on one thread cannot block each
    // other.
    EXPECT_FALSE(lock.read());
    EXPECT_FALSE(lock.write());
    EXPECT_FALSE(lock.read()); // stays failed
}

TEST(PoisonableRwLock, AReaderThatUnwindsAlsoPoisons) {
    PoisonableRwLock<Table> lock;
    try {
        // Read guards carry the same unwind watch as write guards, so leaving by exception poisons
        // the lock even though nothing was changed.
        auto r = lock.read();
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisonableRwLock, ExceptionsHandledInsideTheGuardOrRaisedBeforeItDoNotPoison) {
    PoisonableRwLock<Table> lock;
    {
        // The throw is caught before the guard dies, so its destructor counts 0 uncaught
        // exceptions, the same as at the start.
        auto w = lock.write();
        try {
            throw 1;
        } catch (int) {
        }
    }
    // A guard taken and released normally while another exception unwinds (in a destructor).
    struct TakesLockInDestructor {
        PoisonableRwLock<Table>* lock;
        ~TakesLockInDestructor() {
            // Taken while the 2 is already in flight, so the guard starts at 1 uncaught exception
            // and ends at 1. Only a rise counts, hence no poisoning.
            auto w = lock->write();
            if (w) w->value = 7;
        }
    };
    try {
        TakesLockInDestructor t{&lock};
        throw 2;
    } catch (int) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    auto r = lock.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, 7);
}

TEST(PoisonableRwLock, TestHookAndMovedGuards) {
    PoisonableRwLock<Table> lock(Table{3});
    {
        auto r1 = lock.read();
        auto r2 = lock.read(); // readers share
        ASSERT_TRUE(r1 && r2);
        // The move takes the data pointer and the watch's flag pointer along with the lock, so r1
        // tests false and its destructor does nothing.
        auto moved = std::move(r1);
        EXPECT_FALSE(r1);
        EXPECT_EQ(moved->value, 3);
    }
    lock.poison_for_test();
    EXPECT_FALSE(lock.read());
    EXPECT_FALSE(lock.write());
}

TEST(PoisonableMutex, PoisonsOnUnwindAndViaTheHook) {
    PoisonableMutex<int> a(5);
    {
        auto g = a.lock();
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, 5);
    }
    try {
        auto g = a.lock();
        throw 1;
    } catch (int) {
    }
    // Unwinding released the mutex as well as poisoning it, so this call returns an empty guard
    // instead of blocking.
    EXPECT_FALSE(a.lock());

    PoisonableMutex<int> b;
    b.poison_for_test();
    EXPECT_TRUE(b.is_poisoned());
    EXPECT_FALSE(b.lock());
}

} // namespace
} // namespace tessard

// A profile store's sync seam (ProfileStoreSeams::sync) that holds calls until the test releases
// them, so that a test can act while a save is inside its fsync:
//
//   HeldSync held(1);                                    // hold the first call only
//   ProfileStore store(root, {.sync = held.seam()});
//   std::thread t([&] { store.save(...); });
//   ASSERT_TRUE(held.wait_entered());                    // the save is in its fsync now
//   ...
//   held.release();                                      // it and every later call go on
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tessard::testing {

class HeldSync {
public:
    explicit HeldSync(int hold = 1) : state_(std::make_shared<State>()) { state_->hold = hold; }

    // The seam; it keeps the held state alive by itself.
    std::function<int(int)> seam() const {
        return [s = state_](int fd) {
            {
                std::unique_lock lock(s->mutex);
                const bool held = s->entered < s->hold;
                ++s->entered;
                s->changed.notify_all();
                if (held) s->changed.wait(lock, [&] { return s->released; });
            }
            return ::fsync(fd);
        };
    }

    // Waits until `n` calls have reached the seam; false when they have not within 10 s.
    bool wait_entered(int n = 1) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->entered >= n; });
    }

    int entered() const {
        std::lock_guard lock(state_->mutex);
        return state_->entered;
    }

    void release() const {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int hold = 0;
        int entered = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

} // namespace tessard::testing

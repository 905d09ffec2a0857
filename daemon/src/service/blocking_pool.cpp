#include "daemon/src/service/blocking_pool.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tessard::service {

struct BlockingPool::State {
    explicit State(Options o) : options(o) {}

    const Options options;
    mutable std::mutex mutex;
    std::condition_variable work;  // a task is queued, or the pool stops
    std::condition_variable quiet; // a running task ended, or a thread ended
    std::deque<std::unique_ptr<Task>> queue;
    std::vector<std::unique_ptr<Task>> dropped;
    std::size_t threads = 0;
    std::size_t idle = 0; // threads waiting for a task
    std::size_t busy = 0;
    std::size_t holding = 0; // running tasks the exit waits for
    bool stopped = false;
};

namespace {

// The pool and hold flag of the task running on this thread, for release_exit_hold.
thread_local BlockingPool::State* current_state = nullptr;
thread_local bool current_holds = false;

void worker(std::shared_ptr<BlockingPool::State> state) {
    using Lock = std::unique_lock<std::mutex>;
    Lock lock(state->mutex);
    for (;;) {
        while (state->queue.empty() && !state->stopped) {
            ++state->idle;
            const auto outcome = state->work.wait_for(lock, state->options.idle_timeout);
            --state->idle;
            if (outcome == std::cv_status::timeout && state->queue.empty()) break;
        }
        if (state->queue.empty() || state->stopped) break;
        std::unique_ptr<BlockingPool::Task> task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        ++state->holding;
        current_state = state.get();
        current_holds = true;
        lock.unlock();
        try {
            task->run();
        } catch (...) {
            // A task's failure is its own; the thread stays for the next one.
        }
        task.reset();
        lock.lock();
        --state->busy;
        if (current_holds) --state->holding;
        current_state = nullptr;
        current_holds = false;
        state->quiet.notify_all();
    }
    --state->threads;
    state->quiet.notify_all();
}

// Starts one more thread with every signal blocked. False when the system has none to give.
bool start_thread(const std::shared_ptr<BlockingPool::State>& state) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread(worker, state).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

} // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>(options)) {
    if (state_->options.max_threads == 0) throw std::invalid_argument("a blocking pool needs a thread");
}

BlockingPool::~BlockingPool() {
    drop_pending_and_wait();
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->work.notify_all();
    state_->quiet.wait(lock, [&] { return state_->threads == 0; });
    // The dropped tasks go with the state, here, once nothing runs any more.
    auto dropped = std::move(state_->dropped);
    lock.unlock();
}

void BlockingPool::submit(const std::shared_ptr<State>& state, std::unique_ptr<Task> task) {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->stopped) {
        state->dropped.push_back(std::move(task));
        return;
    }
    state->queue.push_back(std::move(task));
    // Every queued task needs a waiting thread of its own; a thread already woken for an earlier
    // task still counts as waiting until it has taken that task.
    if (state->idle >= state->queue.size()) {
        state->work.notify_one();
        return;
    }
    if (state->threads >= state->options.max_threads) return; // runs when a thread frees up
    ++state->threads;
    if (!start_thread(state)) {
        --state->threads;
        // Without a thread to spare the task waits for a running one; with none at all it
        // waits for the next submission's attempt.
    }
}

void BlockingPool::drop_pending_and_wait() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopped = true;
    for (auto& t : state_->queue) state_->dropped.push_back(std::move(t));
    state_->queue.clear();
    state_->work.notify_all();
    state_->quiet.wait(lock, [&] { return state_->holding == 0; });
}

void BlockingPool::release_exit_hold() {
    State* state = current_state;
    if (!state || !current_holds) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    current_holds = false;
    --state->holding;
    state->quiet.notify_all();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threads;
}

std::size_t BlockingPool::busy() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->busy;
}

std::size_t BlockingPool::pending() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
}

} // namespace tessard::service

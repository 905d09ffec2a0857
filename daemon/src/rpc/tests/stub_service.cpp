/*
 * Answers the calls of a test service with made-up replies, many of them steered by a script
 * inside a text field of the request. A scripted call parses that text, waits if told to, and then
 * returns either the scripted status or a reply that echoes the text. Streaming calls hand back a
 * stream object that produces its items lazily, one per pull, and outlives the call that made it.
 * All calls share one set of atomic counters, which tests can read back through the firmware
 * status call. The service must be owned by a shared_ptr, since streams take shared ownership of
 * it.
 */
#include "daemon/src/rpc/tests/stub_service.h"

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>

namespace tessard::rpc::testing {

namespace {

// One request's parsed script. A `status` ends the operation before any reply or stream exists,
// while `then` is the status a stream gives after its last item.
struct Script {
    int sleep_ms = 0;
    std::optional<GrpcStatus> status;
    int items = 0;
    int every_ms = 0;
    bool forever = false;
    bool hold = false;
    std::optional<GrpcStatus> then;
    size_t size = 0;
};

// Reads leading digits and ignores what follows, so "12ab" gives 12. from_chars leaves v alone
// when there is no number or it does not fit an int, so both cases give 0 instead of an error.
int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits at the first colon only, so "5:a:b" becomes code 5 with message "a:b". Without a colon
// the whole text is the code and the message keeps its default.
GrpcStatus to_status(std::string_view s) {
    auto colon = s.find(':');
    GrpcStatus st;
    st.code = to_int(s.substr(0, colon));
    if (colon != std::string_view::npos) st.message = std::string(s.substr(colon + 1));
    return st;
}

// Cuts off one ';'-separated word per round and splits it at its first '='. For "sleep=50;items=3"
// the rounds set sleep_ms to 50 and then items to 3. Unknown words are ignored, so an ordinary
// model id is a valid script that changes nothing, and a repeated word takes its last value.
// default_items applies when the text has no `items` word.
Script parse(std::string_view text, int default_items) {
    Script s;
    s.items = default_items;
    while (!text.empty()) {
        auto semi = text.find(';');
        std::string_view word = text.substr(0, semi);
        // A trailing ';' is fine: substr at exactly the end of the text gives an empty view, which
        // ends the loop.
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        auto eq = word.find('=');
        std::string_view key = word.substr(0, eq);
        std::string_view val = eq == std::string_view::npos ? std::string_view{} : word.substr(eq + 1);
        if (key == "sleep") s.sleep_ms = to_int(val);
        else if (key == "status") s.status = to_status(val);
        else if (key == "items") s.items = to_int(val);
        else if (key == "every") s.every_ms = to_int(val);
        else if (key == "forever") s.forever = true;
        else if (key == "hold") s.hold = true;
        else if (key == "then") s.then = to_status(val);
        else if (key == "size") s.size = size_t(to_int(val));
    }
    return s;
}

// Counts an operation for as long as this object lives in the coroutine frame. The destructor
// lowers the count on a normal return, on an exception and when a suspended frame is destroyed
// alike. operations_started only grows.
struct Running {
    explicit Running(StubCounters& c) : c(c) {
        ++c.operations_running;
        ++c.operations_started;
    }
    ~Running() { --c.operations_running; }
    StubCounters& c;
};

// The common start of every scripted operation: its wait, then its scripted status if any.
asio::awaitable<std::optional<GrpcStatus>> begin(StubCounters& c, const Script& s) {
    // Without a wait the coroutine goes straight to the status and never suspends.
    if (s.sleep_ms > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(s.sleep_ms));
        std::error_code ec;
        try {
            co_await t.async_wait(asio::use_awaitable);
        } catch (const std::system_error& e) {
            // A cancelled wait surfaces here as operation_aborted. It is counted and then
            // rethrown, so the caller unwinds and builds no reply.
            if (e.code() == asio::error::operation_aborted) ++c.operations_cancelled;
            throw;
        }
    }
    co_return s.status;
}

// Pads to at least `size` bytes and never shortens: "ab" with size 5 gives "abxxx", and size 0
// leaves the text as it is.
std::string padded(std::string text, size_t size) {
    if (text.size() < size) text.append(size - text.size(), 'x');
    return text;
}

// A stream that builds each item on demand by calling make_(index, size). Construction and
// destruction move streams_alive, so the counter shows whether a dropped call released its stream.
template <class T, class Make>
class StubStream : public ItemStream<T> {
public:
    StubStream(std::shared_ptr<StubService> service, Script script, Make make)
        : service_(std::move(service)), script_(std::move(script)), make_(std::move(make)) {
        ++service_->counters().streams_alive;
    }
    ~StubStream() override { --service_->counters().streams_alive; }

    // Yields one item, a final status or the end. The item count, timer and next tick are changed
    // without a lock, so calls must not overlap. Once the items are used up sent_ stays put, and a
    // further call takes the same ending branch again.
    asio::awaitable<StreamItem<T>> next() override {
        if (!script_.forever && sent_ >= script_.items) {
            if (script_.hold) {
                // A stream gone quiet: open until the call is dropped, which cancels this wait.
                if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
                // The farthest possible deadline makes the timer a pure wait for cancellation.
                // use_awaitable turns the abort into an exception, so a dropped call leaves here
                // and does not reach the ending below. The timer may already exist from periodic
                // items and is then reused.
                timer_->expires_at(asio::steady_timer::time_point::max());
                co_await timer_->async_wait(asio::use_awaitable);
            }
            if (script_.then) co_return *script_.then;
            co_return StreamEnd{};
        }
        if (script_.every_ms > 0) {
            // Periodic: the first item at once, missed ticks skipped rather than caught up.
            auto period = std::chrono::milliseconds(script_.every_ms);
            auto now = std::chrono::steady_clock::now();
            // An empty timer_ marks the first periodic pull. Setting the tick to now makes the
            // test below false, so the first item goes out without a wait.
            if (!timer_) {
                timer_.emplace(co_await asio::this_coro::executor);
                next_tick_ = now;
            }
            if (next_tick_ > now) {
                timer_->expires_at(next_tick_);
                co_await timer_->async_wait(asio::use_awaitable);
                now = next_tick_;
            }
            next_tick_ += period;
            // With every=100 and a first pull at 0 ms, the next tick is 100. If the consumer only
            // returns at 450, that item goes out at once, the tick moves to 200, which has passed,
            // and is reset to 550. The missed ticks produce no burst.
            if (next_tick_ <= std::chrono::steady_clock::now()) next_tick_ = std::chrono::steady_clock::now() + period;
        }
        // Indexes start at 0 and rise by one per item, also in a `forever` stream, so a test can
        // spot a lost or reordered item.
        co_return make_(sent_++, script_.size);
    }

    // Depends on the script alone, so the answer stays the same for the stream's whole life.
    bool ready() const override { return script_.every_ms == 0; }

private:
    // Shared ownership keeps the counters valid until the destructor has lowered streams_alive.
    std::shared_ptr<StubService> service_;
    Script script_;
    Make make_;
    int sent_ = 0;
    std::optional<asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point next_tick_{};
};

// Deduces the type of the item builder, so callers only name the item type.
template <class T, class Make>
StreamOutcome<T> make_stream(std::shared_ptr<StubService> service, Script script, Make make) {
    return StreamReply<T>{std::make_unique<StubStream<T, Make>>(std::move(service), std::move(script), std::move(make)),
                          {}};
}

// The reply is a success even though its error field is filled; that field just carries the echo.
// For "TestLeds" with field "size=20" the text "TestLeds:size=20" has 16 bytes and gets four 'x'
// to reach 20.
pb::CommandReply command(std::string_view op, const std::string& field, size_t size = 0) {
    pb::CommandReply r;
    r.set_ok(true);
    r.set_error(padded(std::string(op) + ":" + field, size));
    return r;
}

// The shared path of the scripted unary calls. `field` is a reference and `build` may capture by
// reference, and both are used after a suspension. Callers therefore keep the string in their own
// coroutine frame and co_await this at once instead of handing the awaitable on.
template <class Rep, class Build>
Unary<Rep> scripted(StubCounters& c, const std::string& field, Build build) {
    Running running(c);
    Script s = parse(field, 0);
    if (auto st = co_await begin(c, s)) co_return *st;
    co_return CallReply<Rep>{build(s), {}};
}

} // namespace

Unary<pb::GetInfoResponse> StubService::get_info(CallRequest<pb::GetInfoRequest>) {
    pb::GetInfoResponse r;
    r.set_daemon_version("3.1.4");
    r.set_protocol_version(10);
    co_return CallReply<pb::GetInfoResponse>{std::move(r), {}};
}

// The default of 0 items means a plain page name gives a stream that ends at once; `items` or
// `forever` is needed to see updates. The running count covers only the time until the stream is
// handed over, after which streams_alive tracks it.
Streaming<pb::DeviceUpdate> StubService::subscribe(CallRequest<pb::SubscribeRequest> request) {
    Running running(counters_);
    Script s = parse(request.message.page(), 0);
    if (auto st = co_await begin(counters_, s)) co_return *st;
    std::string page = request.message.page();
    // The page is captured by value because the stream outlives this coroutine and its request.
    co_return make_stream<pb::DeviceUpdate>(shared_from_this(), s, [page](int i, size_t size) {
        pb::DeviceUpdate u;
        u.set_tick(uint64_t(i));
        auto* d = u.add_devices();
        d->set_model_id(padded(page, size));
        return u;
    });
}

Unary<pb::ConfigReply> StubService::get_config(CallRequest<pb::DeviceRef> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::ConfigReply>(counters_, f, [&](const Script&) {
        pb::ConfigReply r;
        r.set_present(true);
        // Called for its side effect: it marks the config as set, though empty, so the client sees
        // a present message.
        r.mutable_config();
        r.set_active_profile("GetConfig:" + f);
        return r;
    });
}

Unary<pb::CommandReply> StubService::apply_config(CallRequest<pb::ApplyConfigRequest> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("ApplyConfig", f, s.size); });
}

Unary<pb::ProfileList> StubService::list_profiles(CallRequest<pb::DeviceRef> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::ProfileList>(counters_, f, [&](const Script&) {
        pb::ProfileList r;
        r.add_names("Default Profile");
        r.add_names(f);
        r.set_active("ListProfiles");
        return r;
    });
}

// Only the model id is run as a script; the profile name is merely echoed. Id "p" and name "q"
// give "LoadProfile:p:q".
Unary<pb::ConfigReply> StubService::load_profile(CallRequest<pb::ProfileRef> request) {
    std::string f = request.message.model_id();
    std::string name = request.message.name();
    co_return co_await scripted<pb::ConfigReply>(counters_, f, [&](const Script&) {
        pb::ConfigReply r;
        r.set_present(false);
        r.set_active_profile("LoadProfile:" + f + ":" + name);
        return r;
    });
}

Unary<pb::CommandReply> StubService::save_profile(CallRequest<pb::SaveProfileRequest> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("SaveProfile", f, s.size); });
}

Unary<pb::CommandReply> StubService::delete_profile(CallRequest<pb::ProfileRef> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("DeleteProfile", f, s.size); });
}

Unary<pb::CommandReply> StubService::test_haptics(CallRequest<pb::TestHapticsRequest> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("TestHaptics", f, s.size); });
}

Unary<pb::CommandReply> StubService::test_leds(CallRequest<pb::TestLedsRequest> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("TestLeds", f, s.size); });
}

Unary<pb::CommandReply> StubService::start_calibration(CallRequest<pb::DeviceRef> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("StartCalibration", f, s.size); });
}

Unary<pb::CommandReply> StubService::stop_calibration(CallRequest<pb::DeviceRef> request) {
    std::string f = request.message.model_id();
    co_return co_await scripted<pb::CommandReply>(counters_, f, [&](const Script& s) { return command("StopCalibration", f, s.size); });
}

Unary<pb::UpdateStatus> StubService::check_for_update(CallRequest<pb::CheckForUpdateRequest>) {
    pb::UpdateStatus r;
    r.set_current_version("3.1.4");
    co_return CallReply<pb::UpdateStatus>{std::move(r), {}};
}

namespace {

auto progress_items(const char* text) {
    return [text](int i, size_t size) {
        pb::UpdateProgress p;
        p.set_stage(pb::UpdateProgress::Stage(i));
        p.set_progress(double(i) / 2.0);
        p.set_message(padded(text, size));
        return p;
    };
}

} // namespace

// Reads nothing from the request: the stream has a fixed count of three items and no pacing.
Streaming<pb::UpdateProgress> StubService::start_update(CallRequest<pb::StartUpdateRequest>) {
    co_return make_stream<pb::UpdateProgress>(shared_from_this(), parse("", 3), progress_items("StartUpdate"));
}

Streaming<pb::UpdateProgress> StubService::download_update(CallRequest<pb::StartUpdateRequest>) {
    co_return make_stream<pb::UpdateProgress>(shared_from_this(), parse("", 3), progress_items("DownloadUpdate"));
}

Unary<pb::CommandReply> StubService::apply_update(CallRequest<pb::ApplyUpdateRequest>) {
    co_return CallReply<pb::CommandReply>{command("ApplyUpdate", ""), {}};
}

Unary<pb::FirmwareStatusReply> StubService::check_device_firmware(CallRequest<pb::FirmwareStatusRequest>) {
    // The counters, for black-box tests that check what a cancelled call left behind.
    pb::FirmwareStatusReply r;
    // Each counter is loaded separately, so with calls on other threads the three numbers are not
    // one snapshot. This call does not count itself as running.
    r.set_error("streams_alive=" + std::to_string(counters_.streams_alive.load()) +
                ";operations_cancelled=" + std::to_string(counters_.operations_cancelled.load()) +
                ";operations_running=" + std::to_string(counters_.operations_running.load()));
    co_return CallReply<pb::FirmwareStatusReply>{std::move(r), {}};
}

// Gives two items unless the script says otherwise.
Streaming<pb::FirmwareProgress> StubService::start_device_firmware_update(
    CallRequest<pb::StartDeviceFirmwareUpdateRequest> request) {
    Running running(counters_);
    std::string f = request.message.model_id();
    Script s = parse(f, 2);
    if (auto st = co_await begin(counters_, s)) co_return *st;
    co_return make_stream<pb::FirmwareProgress>(shared_from_this(), s, [f](int i, size_t size) {
        pb::FirmwareProgress p;
        // The remainder keeps the stage within 0 to 8 however long the stream runs: item 9 is back
        // at stage 0.
        p.set_stage(pb::FirmwareProgress::Stage(i % 9));
        p.set_progress(0.5);
        p.set_message(padded(f, size));
        return p;
    });
}

Unary<pb::DeviceAccessStatus> StubService::get_device_access_status(CallRequest<pb::DeviceAccessRequest>) {
    pb::DeviceAccessStatus r;
    r.set_supported(true);
    r.set_enabled(true);
    co_return CallReply<pb::DeviceAccessStatus>{std::move(r), {}};
}

Unary<pb::DeviceAccessResult> StubService::enable_device_access(CallRequest<pb::DeviceAccessRequest>) {
    pb::DeviceAccessResult r;
    r.set_ok(true);
    co_return CallReply<pb::DeviceAccessResult>{std::move(r), {}};
}

} // namespace tessard::rpc::testing

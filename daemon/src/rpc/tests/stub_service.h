// A TessardService for tests whose behaviour each call scripts through a text field of its
// request (DeviceRef/ProfileRef/... model_id, SubscribeRequest page): ';'-separated words
//   sleep=MS        wait MS ms before answering (cancellable)
//   status=C:TEXT   answer status C with TEXT instead of a reply
//   items=N         (streams) N items, then the end
//   every=MS        (streams) MS ms between items; 0 (default) gives a ready burst
//   forever         (streams) never end: a periodic stream like Subscribe
//   hold            (streams) after the items, stay open without more (until cancelled)
//   then=C:TEXT     (streams) end with status C instead of status 0
//   size=N          (streams, unary CommandReply) pad the reply text to N bytes
// Replies echo the operation and the scripted field so crossed replies show.
#pragma once

#include "daemon/src/rpc/tessard_service.h"
#include "proto/tessard_calls.h"

#include <atomic>
#include <memory>
#include <string>

namespace tessard::rpc::testing {

struct StubCounters {
    std::atomic<int> streams_alive{0};
    std::atomic<int> operations_cancelled{0};
    std::atomic<int> operations_running{0};
    std::atomic<int> operations_started{0};
};

class StubService : public TessardService, public std::enable_shared_from_this<StubService> {
public:
    StubCounters& counters() { return counters_; }

    TESSARD_CALLS(TESSARD_OVERRIDE)

private:
    StubCounters counters_;
};

} // namespace tessard::rpc::testing

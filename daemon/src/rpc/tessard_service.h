// The operations of tessard.v1.Tessard as the call layer invokes them, one for each row of
// proto/tessard_calls.h.
//
// Every operation is a coroutine on its connection's io_context, which one thread runs: the call
// starts on it as soon as its request has been read, and whatever it awaits resumes it there (its
// executor is `co_await asio::this_coro::executor`). It may suspend on any Asio operation; when
// the call is abandoned (client reset, connection closed, deadline passed, server stop) the
// coroutine receives terminal cancellation, so the Asio operation it is waiting on completes with
// operation_aborted (thrown by use_awaitable) and the result is discarded. Blocking work belongs
// on a thread pool, not on that thread: it would hold up every other connection it carries.
//
// The server holds a counted reference to the service for the duration of each operation; a
// stream that needs the service after the operation has returned takes its own reference
// (e.g. through enable_shared_from_this).
#pragma once

#include "daemon/src/rpc/grpc_status.h"
#include "daemon/src/rpc/message_codec.h"
#include "proto/tessard.pb.h"
#include "proto/tessard_calls.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace tessard::rpc {

namespace pb = tessard::v1;

// What an operation receives: the decoded request and the call's metadata (request headers,
// request trailers appended). No operation needs to read the metadata.
template <class Req>
struct CallRequest {
    Req message;
    Metadata metadata;
};

// A successful unary answer: the reply message and extra response headers (normally none).
template <class Rep>
struct CallReply {
    Rep message;
    Metadata metadata;
};

template <class Rep>
using UnaryOutcome = std::variant<CallReply<Rep>, GrpcStatus>;

// The end of an item stream: the call ends with status 0.
struct StreamEnd {};

// One element of an item stream: an item, a status that ends the call, or the end.
template <class T>
using StreamItem = std::variant<T, GrpcStatus, StreamEnd>;

// An item already encoded: its own bytes, then bytes it shares with other calls' items (none
// when `shared` is null), so one encoding can serve many subscribers.
struct WireItem {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::size_t size() const { return own.size() + (shared ? shared->size() : 0); }
};

// The items of a server-streaming call. The server asks for the next element only after the
// previous one has been handed on and the client's flow-control window can take more, so the
// work behind an item runs when the next item is asked for (pull-driven). next() is never called
// again after it gave a status or the end, and never concurrently with itself. The stream is
// destroyed when the call ends, in whatever way; destroying it must stop its timers.
template <class T>
class ItemStream {
public:
    virtual ~ItemStream() = default;
    virtual asio::awaitable<StreamItem<T>> next() = 0;
    // next() with the item encoded; the call layer asks this one. A stream whose items share
    // bytes with other calls' items overrides it.
    virtual asio::awaitable<StreamItem<WireItem>> next_wire() {
        StreamItem<T> item = co_await next();
        if (auto* message = std::get_if<T>(&item)) co_return WireItem{codec::encode(*message), nullptr};
        if (auto* status = std::get_if<GrpcStatus>(&item)) co_return std::move(*status);
        co_return StreamEnd{};
    }
    // True when next() can answer without waiting (a burst): the server then keeps filling its
    // send buffer (up to 32 KiB) instead of handing each item over on its own.
    virtual bool ready() const { return false; }
};

// A successful streaming answer: the response headers go out at once, then the items.
template <class T>
struct StreamReply {
    std::unique_ptr<ItemStream<T>> stream;
    Metadata metadata;
};

template <class T>
using StreamOutcome = std::variant<StreamReply<T>, GrpcStatus>;

template <class Rep>
using Unary = asio::awaitable<UnaryOutcome<Rep>>;
template <class T>
using Streaming = asio::awaitable<StreamOutcome<T>>;

// How a call answers, as the list's shape column says: one reply, or a stream of items that ends
// by itself or (endless) only with the call.
enum class CallShape { unary, stream, endless };

// An operation's coroutine: Unary<Reply>, or Streaming<Item> for a stream.
template <CallShape Shape, class Rep>
using Operation = std::conditional_t<Shape == CallShape::unary, Unary<Rep>, Streaming<Rep>>;

// The service contract, in the definition order of the service: for each row of
// proto/tessard_calls.h one pure virtual, for instance
//   virtual Unary<pb::GetInfoResponse> get_info(CallRequest<pb::GetInfoRequest> request) = 0;
//   virtual Streaming<pb::DeviceUpdate> subscribe(CallRequest<pb::SubscribeRequest> request) = 0;
class TessardService {
public:
    virtual ~TessardService() = default;

#define TESSARD_OPERATION(Name, operation, Request, Reply, shape)                                            \
    virtual Operation<CallShape::shape, pb::Reply> operation(CallRequest<pb::Request> request) = 0;
    TESSARD_CALLS(TESSARD_OPERATION)
#undef TESSARD_OPERATION
};

// The declaration of one operation's override, for a class that carries out the calls of a list:
//   TESSARD_CALLS(TESSARD_OVERRIDE)
#define TESSARD_OVERRIDE(Name, operation, Request, Reply, shape)                                             \
    ::tessard::rpc::Operation<::tessard::rpc::CallShape::shape, ::tessard::v1::Reply> operation(             \
        ::tessard::rpc::CallRequest<::tessard::v1::Request> request) override;

} // namespace tessard::rpc

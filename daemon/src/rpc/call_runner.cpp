/*
 * Maps request paths to service operations and runs each call as a coroutine from decoded request
 * to final answer. A Route found by find_route starts run_unary or run_streaming through
 * spawn_call, on the connection's executor and with the call's cancellation slot bound. The
 * coroutine takes the request out of the call, awaits the operation and passes the outcome to
 * Connection, which does the sending. A call can be dropped during any wait, so liveness is
 * checked again after each one before anything is answered.
 */
#include "daemon/src/rpc/call_runner.h"

#include "daemon/src/rpc/call_handling.h"
#include "daemon/src/rpc/connection.h"
#include "daemon/src/rpc/message_codec.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <array>
#include <exception>
#include <string>

namespace tessard::rpc {

namespace {

const GrpcStatus kInternalFault{kInternal, "internal error", {}};

GrpcStatus too_large(size_t size) {
    return GrpcStatus{kResourceExhausted,
                      "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes",
                      {}};
}

// The decoded request and the metadata, moved out of the call for the operation.
template <class Req>
CallRequest<Req> take_request(Call& call) {
    // The cast holds because the same Route supplied make_request and this coroutine, both with
    // the same Req. The request is moved out, so this may run only once per call.
    CallRequest<Req> request{std::move(static_cast<Req&>(*call.request)), std::move(call.metadata)};
    call.request.reset();
    return request;
}

// True when the operation's outcome ends the call here: the call was dropped meanwhile, or the
// outcome is a status (answered as trailers only).
template <class Outcome>
bool settled_by_status(Connection& conn, Call& call, const Outcome& outcome) {
    // Checked first: a dropped call must not be answered, whatever the operation returned.
    if (!conn.live(call)) return true;
    if (auto* st = std::get_if<GrpcStatus>(&outcome)) {
        conn.submit_trailers_only(call, *st);
        return true;
    }
    return false;
}

// Marks the call's coroutine as returned when it leaves, however it leaves.
struct RunningMark {
    Call& call;
    ~RunningMark() { call.running = false; }
};

template <class Req, class Rep, auto Method>
asio::awaitable<void> run_unary(std::shared_ptr<Connection> conn, std::shared_ptr<Call> call,
                                std::shared_ptr<TessardService> service) {
    // The mark refers to the call that the shared_ptr parameter keeps alive in the coroutine
    // frame. Once it clears the flag, Connection sends no more cancellation to this call.
    RunningMark mark{*call};
    UnaryOutcome<Rep> outcome = co_await ((*service).*Method)(take_request<Req>(*call));
    service.reset();
    if (settled_by_status(*conn, *call, outcome)) co_return;
    auto& reply = std::get<CallReply<Rep>>(outcome);
    std::string encoded = codec::encode(reply.message);
    // Tested before any header is sent, while the refusal can still go out as trailers only.
    if (encoded.size() >= kMaxReplyBytes) conn->submit_trailers_only(*call, too_large(encoded.size()));
    else conn->deliver_unary(*call, reply.metadata, encoded);
}

template <class Req, class T, auto Method>
asio::awaitable<void> run_streaming(std::shared_ptr<Connection> conn, std::shared_ptr<Call> call,
                                    std::shared_ptr<TessardService> service) {
    RunningMark mark{*call};
    StreamOutcome<T> outcome = co_await ((*service).*Method)(take_request<Req>(*call));
    // From here this coroutine no longer keeps the service alive, however long the stream runs.
    service.reset();
    if (settled_by_status(*conn, *call, outcome)) co_return;
    auto& reply = std::get<StreamReply<T>>(outcome);
    std::unique_ptr<ItemStream<T>> stream = std::move(reply.stream);
    // Must come before push and end_stream, which do nothing unless the call is in the Streaming
    // state.
    conn->start_stream(*call, reply.metadata);
    // A null stream is an empty one. An endless stream opened after the grace has missed the
    // single pass of end_remaining and would hold up the stop, so it ends here.
    if (!stream || (call->endless && conn->grace_over())) {
        conn->end_stream(*call, GrpcStatus{kOk, {}, {}});
        co_return;
    }
    std::string buf;
    buf.reserve(kStreamBufferStart);
    // No item is requested while kHighWater or more bytes are pending; cb_read_body wakes the wait
    // once they fall below kLowWater.
    for (;;) {
        while (conn->live(*call) && call->pending() >= kHighWater) co_await conn->wait_drain(call);
        // abandon cancels the drain timer too, so the wait above also ends for a dropped call.
        if (!conn->live(*call)) co_return;
        StreamItem<WireItem> item = co_await stream->next_wire();
        if (!conn->live(*call)) co_return;
        if (auto* msg = std::get_if<WireItem>(&item)) {
            if (msg->size() >= kMaxReplyBytes) {
                // The items gathered so far go out first; with the headers already sent, the
                // refusal can only travel in the trailers.
                conn->push(*call, buf);
                conn->end_stream(*call, too_large(msg->size()));
                co_return;
            }
            append_frame(buf, msg->own, msg->shared ? std::string_view(*msg->shared) : std::string_view());
            // Small items are gathered into one push while more are ready. Without the ready()
            // test an item could sit in buf for as long as next_wire waits.
            if (buf.size() >= kStreamBufferHandOver || !stream->ready()) conn->push(*call, buf);
            continue;
        }
        // Before end_stream, since push discards its bytes once the call is ending.
        conn->push(*call, buf);
        if (auto* st = std::get_if<GrpcStatus>(&item)) conn->end_stream(*call, *st);
        else conn->end_stream(*call, GrpcStatus{kOk, {}, {}});
        co_return;
    }
}

void spawn_call(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Call>& call,
                asio::awaitable<void> body) {
    // Set before the spawn: the body may run to its end inside co_spawn, and setting it afterwards
    // would undo what RunningMark cleared.
    call->running = true;
    // Dispatched: on the connection's thread the call runs at once, up to its first wait.
    asio::co_spawn(conn->executor(), std::move(body),
                   asio::bind_cancellation_slot(call->cancel.slot(), [conn, call](std::exception_ptr e) {
                       // An operation that throws is a fault of the service; the client still
                       // gets a definite answer.
                       if (!e || !conn->live(*call)) return;
                       // After the headers only trailers can carry the fault; before them a
                       // trailers-only answer does. A finished call already has its answer.
                       if (call->state == Call::State::Streaming) conn->end_stream(*call, kInternalFault);
                       else if (call->state != Call::State::Finished) conn->submit_trailers_only(*call, kInternalFault);
                   }));
}

template <class Req>
std::unique_ptr<google::protobuf::Message> make_request() {
    return std::make_unique<Req>();
}

template <class Req, class Rep, auto Method>
constexpr Route unary(std::string_view name) {
    // The lambda captures nothing, so it converts to the plain function pointer in Route; the
    // types and the method travel as template arguments.
    return {name, &Req::descriptor, &Rep::descriptor, false, false, &make_request<Req>,
            [](const std::shared_ptr<Connection>& conn, const std::shared_ptr<Call>& call,
               std::shared_ptr<TessardService> s) {
                spawn_call(conn, call, run_unary<Req, Rep, Method>(conn, call, std::move(s)));
            }};
}

template <class Req, class T, auto Method>
constexpr Route streaming(std::string_view name, bool endless) {
    return {name, &Req::descriptor, &T::descriptor, true, endless, &make_request<Req>,
            [](const std::shared_ptr<Connection>& conn, const std::shared_ptr<Call>& call,
               std::shared_ptr<TessardService> s) {
                spawn_call(conn, call, run_streaming<Req, T, Method>(conn, call, std::move(s)));
            }};
}

template <class Req, class Rep, auto Method, CallShape Shape>
constexpr Route route(std::string_view name) {
    // if constexpr instantiates only the chosen branch, so an operation need not fit the other
    // coroutine's outcome type.
    if constexpr (Shape == CallShape::unary)
        return unary<Req, Rep, Method>(name);
    else
        return streaming<Req, Rep, Method>(name, Shape == CallShape::endless);
}

using S = TessardService;
#define TESSARD_ROUTE(Name, operation, Request, Reply, shape)                                                \
    route<pb::Request, pb::Reply, &S::operation, CallShape::shape>(#Name),
// The length is deduced from the list, so an entry added to TESSARD_CALLS gets its route without
// an edit here.
constexpr std::array kRoutes = {TESSARD_CALLS(TESSARD_ROUTE)};
#undef TESSARD_ROUTE

} // namespace

std::span<const Route> routes() { return kRoutes; }

// The result points into kRoutes, which lasts as long as the program, so a call may keep it.
const Route* find_route(std::string_view path) {
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (!path.starts_with(kServicePrefix)) return nullptr;
    std::string_view name = path.substr(kServicePrefix.size());
    // Some twenty short names: a length check first rejects most candidates without a compare.
    for (const Route& r : kRoutes)
        if (r.name.size() == name.size() && r.name == name) return &r;
    return nullptr;
}

} // namespace tessard::rpc

// The route table of tessard.v1.Tessard and the coroutine that runs one routed call: it hands
// the decoded request to the service operation and turns the outcome into the connection's
// answer (one reply, or headers, items and trailers).
#pragma once

#include "daemon/src/rpc/tessard_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <span>
#include <string_view>

namespace tessard::rpc {

class Connection;
struct Call;

// One operation: its name (the path is kServicePrefix followed by it), its message types and how
// its call is started on a connection.
struct Route {
    std::string_view name;
    const google::protobuf::Descriptor* (*request_type)();
    const google::protobuf::Descriptor* (*response_type)();
    bool server_streaming = false;
    // A stream that never ends by itself: a stop ends it after the grace.
    bool endless = false;
    std::unique_ptr<google::protobuf::Message> (*make_request)();
    // Spawns the call's coroutine on the connection's executor; the request is in the call.
    void (*start)(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Call>& call,
                  std::shared_ptr<TessardService> service);
};

// Every operation in the definition order of the service.
std::span<const Route> routes();

// The route the path (query part ignored) names exactly, or none.
const Route* find_route(std::string_view path);

} // namespace tessard::rpc

#pragma once
// The grpc++ channel to the service's loopback port, with the transport settings the app uses.
// Free of Qt, so the bench's bare stream client makes its channel the same way.

#include <memory>

namespace grpc {
class Channel;
}

namespace tessard::app {

// A cleartext channel to 127.0.0.1:{port}; it connects on its first call.
std::shared_ptr<grpc::Channel> makeServiceChannel(int port);

}  // namespace tessard::app

#pragma once
// TessardConnection over grpc++: one cleartext channel to the service's loopback port, the
// session token on every call, grpc's asynchronous API underneath on one completion queue that a
// thread of the app's own reads for every connection (results posted to the UI thread by
// CallHandle). Making it opens nothing; the channel connects on its first call.

#include "app/core/tessard_connection.h"

#include <memory>
#include <string>

namespace grpc {
class Channel;
}
namespace tessard::v1 {
class Tessard;
}

namespace tessard::app {

class GrpcConnection : public TessardConnection {
 public:
  GrpcConnection(int port, const QString& token);
  ~GrpcConnection() override;

  int port() const { return _port; }

 protected:
   void startCall(const CallHandlePtr& call,
                  std::shared_ptr<const google::protobuf::Message> request) override;
   void closeTransport() override;

 private:
  struct Stub;
  int _port;
  std::string _token;
  std::shared_ptr<grpc::Channel> _channel;
  std::unique_ptr<Stub> _stub;
};

}  // namespace tessard::app

#include "app/grpc/grpc_channel.h"

#include <grpcpp/grpcpp.h>

#include <string>

namespace tessard::app {

std::shared_ptr<grpc::Channel> makeServiceChannel(int port) {
  grpc::ChannelArguments args;
  // A proxy from http_proxy/grpc_proxy must never carry the loopback call.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // No retries: a failed call is the caller's to see.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // A transport of its own: by default channels to one address share one HTTP/2 connection, so a
  // call cancelled while a connection is terminated (whose reset may reach the service before
  // the call's headers, a protocol error that ends the whole HTTP/2 connection) would fail the
  // calls of the next connection too.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // On loopback the windows never need to grow: no bandwidth-delay probe, whose pings cost the
  // service an answer and this side a wake-up for it and its timers.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // The authority names the port except the default one of TLS, as HTTP writes it.
  if (port == 443) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "127.0.0.1");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

}  // namespace tessard::app

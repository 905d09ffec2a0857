// A second yardstick: GetInfo served by grpc++'s callback API (grpc::CallbackService), the same
// answer and token check as the synchronous reference_server. Prints
// "TESSARD_READY port={port} token={token}" and serves until standard input ends.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/tessard.grpc.pb.h"

namespace {

class CallbackReference final : public tessard::v1::Tessard::CallbackService {
public:
    explicit CallbackReference(std::string token) : token_(std::move(token)) {}

    grpc::ServerUnaryReactor* GetInfo(grpc::CallbackServerContext* context, const tessard::v1::GetInfoRequest*,
                                      tessard::v1::GetInfoResponse* reply) override {
        auto* reactor = context->DefaultReactor();
        auto it = context->client_metadata().find("authorization");
        if (it == context->client_metadata().end() ||
            std::string_view(it->second.data(), it->second.size()) != token_) {
            reactor->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token"));
            return reactor;
        }
        reply->set_daemon_version("3.1.4");
        reply->set_protocol_version(10);
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

private:
    std::string token_;
};

} // namespace

int main(int argc, char** argv) {
    std::string token = argc > 1 ? argv[1] : "stubtokenstubtokenstubtoken12345";
    CallbackReference service(token);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "Error: cannot listen\n");
        return 1;
    }
    std::printf("TESSARD_READY port=%d token=%s\n", port, token.c_str());
    std::fflush(stdout);
    std::thread([&server] {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        server->Shutdown();
    }).detach();
    server->Wait();
    _exit(0);
}

// What the grpc++ yardsticks share: the token check, the GetInfo answer and the process around
// the service ("TESSARD_READY port={port} token={token}", serve until standard input ends).
#pragma once

#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace anchor {

inline bool token_ok(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata, const std::string& token) {
    auto it = metadata.find("authorization");
    return it != metadata.end() && std::string_view(it->second.data(), it->second.size()) == token;
}

inline grpc::Status get_info(bool authorized, tessard::v1::GetInfoResponse* reply) {
    if (!authorized) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token");
    reply->set_daemon_version("3.1.4");
    reply->set_protocol_version(10);
    return grpc::Status::OK;
}

inline std::string token_from(int argc, char** argv) {
    return argc > 1 ? argv[1] : "stubtokenstubtokenstubtoken12345";
}

// Never returns on success: the benches end the process by closing its standard input.
inline int serve(grpc::Service& service, const std::string& token) {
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

} // namespace anchor

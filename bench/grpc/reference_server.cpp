// The yardstick for the call layer: GetInfo served by grpc++'s synchronous API with the same
// answer and the same token check. Prints "TESSARD_READY port={port} token={token}" and serves
// until standard input ends.
#include "bench/grpc/anchor_server.h"

namespace {

class Reference final : public tessard::v1::Tessard::Service {
public:
    explicit Reference(std::string token) : token_(std::move(token)) {}

    grpc::Status GetInfo(grpc::ServerContext* context, const tessard::v1::GetInfoRequest*,
                         tessard::v1::GetInfoResponse* reply) override {
        return anchor::get_info(anchor::token_ok(context->client_metadata(), token_), reply);
    }

private:
    std::string token_;
};

} // namespace

int main(int argc, char** argv) {
    std::string token = anchor::token_from(argc, argv);
    Reference service(token);
    return anchor::serve(service, token);
}

// A second yardstick: GetInfo served by grpc++'s callback API (grpc::CallbackService), the same
// answer and token check as the synchronous reference_server. Prints
// "TESSARD_READY port={port} token={token}" and serves until standard input ends.
#include "bench/grpc/anchor_server.h"

namespace {

class CallbackReference final : public tessard::v1::Tessard::CallbackService {
public:
    explicit CallbackReference(std::string token) : token_(std::move(token)) {}

    grpc::ServerUnaryReactor* GetInfo(grpc::CallbackServerContext* context, const tessard::v1::GetInfoRequest*,
                                      tessard::v1::GetInfoResponse* reply) override {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(anchor::get_info(anchor::token_ok(context->client_metadata(), token_), reply));
        return reactor;
    }

private:
    std::string token_;
};

} // namespace

int main(int argc, char** argv) {
    std::string token = anchor::token_from(argc, argv);
    CallbackReference service(token);
    return anchor::serve(service, token);
}

/*
 * Checks the handling of a single gRPC call without any socket: path lookup, timeout parsing,
 * status texts, the refusal of compressed content, splitting a request body into messages, and the
 * token comparison. The tests call these functions directly and compare exact codes and texts,
 * because those are what a client receives. The body tests share helpers: frame and prefix_only
 * build wire bytes, and read_body cuts them into chunks, feeds them to a MessageReader and calls
 * finish only if no feed has failed.
 */
#include "daemon/src/rpc/call_handling.h"
#include "daemon/src/rpc/call_runner.h"
#include "daemon/src/rpc/check_token.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessard::rpc {
namespace {

using namespace std::chrono;

// An empty name in a case means that find_route must return null. A query is cut off before the
// comparison, so "GetInfo?x=1" still finds GetInfo, while a trailing slash, an extra letter or
// other letter case finds nothing.
TEST(Routing, ExactPathsOnly) {
    struct Case { std::string path; std::string_view name; };
    const std::vector<Case> cases = {
        {"/tessard.v1.Tessard/GetInfo", "GetInfo"},
        {"/tessard.v1.Tessard/GetInfo?x=1", "GetInfo"},
        {"/tessard.v1.Tessard/EnableDeviceAccess", "EnableDeviceAccess"},
        {"/tessard.v1.Tessard/StartUpdate", "StartUpdate"},
        {"/tessard.v1.Tessard/getinfo", {}},
        {"/tessard.v1.Tessard/GetInfo/", {}},
        {"/tessard.v1.Tessard/GetInfoX", {}},
        {"/tessard.v1.Tessard/", {}},
        {"/tessard.v1.Other/GetInfo", {}},
        {"/TESSARD.V1.TESSARD/GetInfo", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const Route* r = find_route(c.path);
        EXPECT_EQ(r ? r->name : std::string_view{}, c.name) << c.path;
    }
    // Addresses are compared, not names: find_route must return the table's own entry. If two
    // entries shared a name, one of the two lookups would yield the other's address and fail here.
    for (const Route& r : routes()) {
        EXPECT_EQ(find_route(std::string(kServicePrefix) + std::string(r.name)), &r) << r.name;
    }
}

// The table must say what the schema says: a method added, moved or retyped in the .proto
// without its route would otherwise be answered as unknown or decoded as the wrong message.
TEST(Routing, TableMatchesTheServiceDescriptor) {
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tessard.v1.Tessard");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(std::string(kServicePrefix), "/" + service->full_name() + "/");
    auto table = routes();
    // Has to be an assertion that ends the test, since the loop below indexes the table by the
    // schema's method number. It also means the table keeps the order of the .proto.
    ASSERT_EQ(table.size(), size_t(service->method_count()));
    for (int i = 0; i < service->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* m = service->method(i);
        const Route& r = table[size_t(i)];
        SCOPED_TRACE(m->name());
        EXPECT_EQ(r.name, m->name());
        // Descriptors are compared by pointer, which is enough because a pool holds one descriptor
        // per message type.
        EXPECT_EQ(r.request_type(), m->input_type());
        EXPECT_EQ(r.response_type(), m->output_type());
        // The object that will really be decoded into is checked too, as make_request could build
        // another type than request_type names.
        EXPECT_EQ(r.make_request()->GetDescriptor(), m->input_type());
        EXPECT_FALSE(m->client_streaming());
        EXPECT_EQ(r.server_streaming, m->server_streaming());
        // Only Subscribe never ends by itself.
        EXPECT_EQ(r.endless, m->name() == "Subscribe");
        EXPECT_NE(r.start, nullptr);
    }
}

// The accepted form is one to eight digits and then one unit letter, so the nine digits of
// "123456789m" are refused. Case matters: M is minutes and m is milliseconds.
TEST(GrpcTimeout, UnitsAndRejects) {
    EXPECT_EQ(parse_grpc_timeout("1H"), hours(1));
    EXPECT_EQ(parse_grpc_timeout("2M"), minutes(2));
    EXPECT_EQ(parse_grpc_timeout("3S"), seconds(3));
    EXPECT_EQ(parse_grpc_timeout("100m"), milliseconds(100));
    EXPECT_EQ(parse_grpc_timeout("7u"), microseconds(7));
    EXPECT_EQ(parse_grpc_timeout("12345678n"), nanoseconds(12345678));
    EXPECT_TRUE(parse_grpc_timeout("99999999H").has_value()); // capped, no overflow
    // 99999999 hours are about 3.6e20 nanoseconds, more than the 9.2e18 a signed 64-bit count can
    // hold. The exact cap is left open; it only has to stay above a year.
    EXPECT_GT(*parse_grpc_timeout("99999999H"), hours(24 * 365));
    for (const char* bad : {"", "m", "123456789m", "10x", "-1S", "1.5S", "10 m", "S1"})
        EXPECT_FALSE(parse_grpc_timeout(bad).has_value()) << bad;
}

// The percent sign is escaped as well, or a client could not tell a literal "%25" from an encoded
// one. Bytes outside printable ASCII are escaped one by one, so the three-byte dash becomes three
// escapes.
TEST(PercentEncode, GrpcMessage) {
    EXPECT_EQ(percent_encode("invalid or missing token"), "invalid or missing token");
    EXPECT_EQ(percent_encode("100% done"), "100%25 done");
    EXPECT_EQ(percent_encode("a\nb"), "a%0Ab");
    EXPECT_EQ(percent_encode("shutting \xE2\x80\x94 down"), "shutting %E2%80%94 down");
}

TEST(CompressionRefusal, TextAndMetadata) {
    GrpcStatus st = compression_refusal("gzip");
    // 12 is UNIMPLEMENTED in gRPC; the metadata tells the client which encoding it may use
    // instead.
    EXPECT_EQ(st.code, 12);
    EXPECT_EQ(st.message, "Content is compressed with `gzip` which isn't supported");
    EXPECT_EQ(st.metadata, (Metadata{{"grpc-accept-encoding", "identity"}}));
    // These bytes are not valid UTF-8, so they are listed in decimal: 0xff is 255 and 0x41 is 65.
    // The next case is valid UTF-8 and is quoted unchanged.
    EXPECT_EQ(compression_refusal("\xff\x41").message, "Content is compressed with `[255, 65]` which isn't supported");
    EXPECT_EQ(compression_refusal("d\xC3\xA9").message, "Content is compressed with `d\xC3\xA9` which isn't supported");
}

// Feeds a body in chunks of the given size and reports the outcome.
struct ReadOutcome {
    // Holds the messages completed before a failure too, in the order they arrived.
    std::vector<std::string> messages;
    std::optional<GrpcStatus> failure;
};

ReadOutcome read_body(const std::string& body, size_t chunk, size_t limit = kReceiveLimit) {
    MessageReader reader(limit);
    ReadOutcome out;
    // An empty body never enters the loop, so finish alone decides its outcome.
    for (size_t i = 0; i < body.size() && !out.failure; i += chunk) {
        auto piece = std::string_view(body).substr(i, chunk);
        out.failure = reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                                  [&](std::span<const uint8_t> m) -> std::optional<GrpcStatus> {
                                      // Copied, because the reader and its memory are gone when
                                      // this function returns.
                                      out.messages.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
                                      return std::nullopt;
                                  });
    }
    // Skipped after a failed feed, so that the first failure is the one reported.
    if (!out.failure) out.failure = reader.finish();
    return out;
}

std::string frame(std::string_view m, uint8_t flag = 0) {
    std::string s;
    append_frame(s, m);
    // append_frame wrote into an empty string, so index 0 is the flag byte of the five-byte
    // prefix.
    s[0] = char(flag);
    return s;
}

// Announces a length without supplying the message. The length is big-endian: 4194305 is
// 0x00400001 and gives the bytes 0, 0, 64, 0, 1, the first being the flag.
std::string prefix_only(uint32_t len) {
    return std::string{0, char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
}

TEST(MessageReader, FramingInAnyChunking) {
    const std::string body = frame("hello") + frame("") + frame(std::string(70000, 'z'));
    // Sizes 1 and 3 split the prefix, 5 ends exactly after it and 6 takes one message byte along.
    // With 4096 the first chunk holds two whole messages and the start of the third, and the last
    // size takes all 70020 bytes at once.
    for (size_t chunk : {1, 3, 5, 6, 4096, 1 << 20}) {
        auto out = read_body(body, chunk);
        EXPECT_FALSE(out.failure) << chunk;
        ASSERT_EQ(out.messages.size(), 3u) << chunk;
        EXPECT_EQ(out.messages[0], "hello");
        EXPECT_EQ(out.messages[1], "");
        EXPECT_EQ(out.messages[2].size(), 70000u);
    }
}

TEST(MessageReader, Failures) {
    struct Case { std::string name; std::string body; int code; std::string text; };
    // Code 13 is INTERNAL and 11 is OUT_OF_RANGE. A body without any message is a failure of its
    // own, distinct from one that is cut short. The length 4294967295 shows that the field is read
    // as unsigned.
    const std::vector<Case> cases = {
        {"empty", "", 13, "Missing request message."},
        {"cut in prefix", std::string("\0\0\0", 3), 13, "Unexpected EOF decoding stream."},
        {"cut in message", prefix_only(10) + "abc", 13, "Unexpected EOF decoding stream."},
        {"cut in second", frame("ok") + std::string("\0\0", 2), 13, "Unexpected EOF decoding stream."},
        {"flag 1", frame("x", 1), 13,
         "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        {"flag 2", frame("x", 2), 13,
         "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while "
         "sending request"},
        {"over limit", prefix_only(4194305), 11,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {"second over limit", frame("a") + prefix_only(4294967295u), 11,
         "Error, decoded message length too large: found 4294967295 bytes, the limit is: 4194304 bytes"},
    };
    for (const auto& c : cases) {
        // With chunks of two bytes a prefix at the start of the body is spread over three feeds,
        // so the errors must also come out of partly collected prefixes.
        auto out = read_body(c.body, 2);
        ASSERT_TRUE(out.failure) << c.name;
        EXPECT_EQ(out.failure->code, c.code) << c.name;
        EXPECT_EQ(out.failure->message, c.text) << c.name;
    }
}

TEST(MessageReader, LimitEdgeAndNoBufferingBeyondIt) {
    // The limit is inclusive: 4194304 bytes pass and one byte more is refused.
    auto ok = read_body(frame(std::string(4194304, 'a')), 65536);
    EXPECT_FALSE(ok.failure);
    ASSERT_EQ(ok.messages.size(), 1u);
    EXPECT_EQ(ok.messages[0].size(), 4194304u);
    // The refusal comes on the prefix alone: nothing of the message is needed.
    auto refused = read_body(prefix_only(4194305), 5);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code, 11);
}

TEST(MessageReader, HeldIsWhatAnUnfinishedMessageHasBroughtSoFar) {
    MessageReader reader;
    const std::string body = frame(std::string(100000, 'a')) + frame("bc");
    auto feed = [&](size_t from, size_t n) {
        return reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data() + from), n),
                           [](std::span<const uint8_t>) -> std::optional<GrpcStatus> { return std::nullopt; });
    };
    // upto is an offset into the whole body, held the expected count after feeding that far.
    // Prefix bytes do not count: the first frame ends at 5 + 100000 = 100005, so 60005 leaves
    // 60000 held. The second prefix ends at 100010, so 100011 leaves 1, and 100012 completes the
    // message and drops to 0.
    struct Step { size_t upto; size_t held; };
    // Through the first prefix, into the first message, to its end, into the second, to its end.
    const Step steps[] = {{3, 0}, {5, 0}, {60005, 60000}, {100005, 0}, {100011, 1}, {100012, 0}};
    size_t at = 0;
    for (const auto& step : steps) {
        EXPECT_FALSE(feed(at, step.upto - at));
        at = step.upto;
        EXPECT_EQ(reader.held(), step.held) << step.upto;
    }
    EXPECT_EQ(reader.messages(), 2u);
    EXPECT_FALSE(reader.finish());
}

TEST(MessageReader, DecoderFailureStopsReading) {
    MessageReader reader;
    std::string body = frame("a") + frame("b") + frame("c");
    int seen = 0;
    // All three messages arrive in one feed, so the reader has to stop inside its own loop: the
    // callback refuses the second and must not be called for the third.
    auto st = reader.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                          [&](std::span<const uint8_t>) -> std::optional<GrpcStatus> {
                              if (++seen == 2) return GrpcStatus{13, "bad", {}};
                              return std::nullopt;
                          });
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message, "bad");
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(reader.failed());
}

TEST(CheckToken, Table) {
    const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
    struct Case { std::string name; Metadata md; bool pass; };
    // The value must equal the token byte for byte, and only the first authorization entry counts.
    // Failures of different kinds share one status, so the client is not told whether the token
    // was absent or wrong.
    const std::vector<Case> cases = {
        {"exact", {{"authorization", token}}, true},
        {"missing", {}, false},
        {"other header only", {{"x-authorization", token}}, false},
        {"bearer", {{"authorization", "Bearer " + token}}, false},
        {"trailing blank", {{"authorization", token + " "}}, false},
        {"trailing line feed", {{"authorization", token + "\n"}}, false},
        {"other case", {{"authorization", "aBcDeFgHiJkLmNoPqRsTuVwXyZ012345"}}, false},
        {"prefix", {{"authorization", token.substr(0, 31)}}, false},
        {"empty", {{"authorization", ""}}, false},
        {"first of two", {{"authorization", token}, {"authorization", "wrong"}}, true},
        {"second of two", {{"authorization", "wrong"}, {"authorization", token}}, false},
        {"non-visible byte", {{"authorization", token.substr(0, 31) + "\x7f"}}, false},
    };
    for (const auto& c : cases) {
        auto st = check_token(c.md, token);
        // check_token returns a status only to refuse, so an empty result means the call may go
        // on.
        EXPECT_EQ(!st.has_value(), c.pass) << c.name;
        if (st) {
            EXPECT_EQ(st->code, 16) << c.name;
            EXPECT_EQ(st->message, "invalid or missing token") << c.name;
        }
    }
    // A value with a tab is visible text: compared, and refused only because it differs.
    std::string with_tab = token.substr(0, 31) + "\t";
    EXPECT_FALSE(check_token({{"authorization", with_tab}}, with_tab).has_value());
}

} // namespace
} // namespace tessard::rpc

/*
 * Exercises the HTTPS client, the two manifest fetchers and the update check against a loopback
 * server that one test program shares. A fixture gives each test a clean environment, and its
 * helper turns a request into either a body or the first failure met on the way: connection,
 * status, then reading. The manifest tests build on the same fixture, placing files on the server
 * and steering the code under test through environment variables. Files placed on the server
 * outlive the test that wrote them, while proxy, certificate and address variables are removed
 * when a test ends.
 */
#include "daemon/src/ota/https.h"

#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/tests/net_test_support.h"
#include "daemon/src/ota/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessard::ota {
namespace {

using testing::NetTestServer;

// Environment variables belong to the whole process, so they are cleared on both sides of a test:
// before, because the shell that started the program may have set some, and after, because a test
// may leave early through a failed ASSERT.
class Https : public ::testing::Test {
protected:
    // The first fixture to be constructed starts the server and later ones get the same object.
    // Request counts therefore run on from test to test and are only meaningful as differences.
    NetTestServer& server = NetTestServer::get();
    void SetUp() override {
        testing::clear_proxy_env();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
    void TearDown() override {
        testing::clear_proxy_env();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        // SetUp leaves these two alone, so a test that reads an address from the environment must
        // set it before its first fetch.
        unsetenv(kUpdateUrlEnv);
        unsetenv(kFirmwareUrlEnv);
    }
    // Reports the first failing stage. A status such as 404 is a successful get, so it becomes an
    // error only through status_failure. The body is read last, with a limit of 64 MiB (67108864
    // bytes), well above the 24 MiB that the largest test file holds.
    Result<std::string> get_body(const std::string& url) {
        auto r = HttpsClient().get(url);
        if (!r) return std::move(r).error();
        if (auto st = status_failure(r->head()); !st) return std::move(st).error();
        return r->read_all(64u << 20, "body");
    }
};

TEST_F(Https, StatusFailureTexts) {
    struct Case {
        int code;
        std::string text;
    } cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (" + server.http_url("/status/404") + ")"},
        {400, "HTTP status client error (400 Bad Request) for url (" + server.http_url("/status/400") + ")"},
        {499, "HTTP status client error (499 <unknown status code>) for url (" + server.http_url("/status/499") + ")"},
        {503, "HTTP status server error (503 Service Unavailable) for url (" + server.http_url("/status/503") + ")"},
        {599, "HTTP status server error (599 <unknown status code>) for url (" + server.http_url("/status/599") + ")"},
    };
    // Each expected text stands alone: a chain of one means no outer context was wrapped around
    // the status failure. 499 and 599 have no standard reason phrase and take the placeholder,
    // while still being sorted into client and server errors by their range.
    for (const auto& c : cases) {
        auto r = get_body(server.http_url("/status/" + std::to_string(c.code)));
        ASSERT_FALSE(r) << c.code;
        EXPECT_EQ(r.error().message(), c.text);
        EXPECT_EQ(r.error().chain().size(), 1u);
    }
    // Other statuses are answers, not failures.
    for (int code : {200, 204, 304, 399, 600}) {
        // Calls the client directly, so that the transport result and the verdict on the status
        // are checked apart. 399 and 600 sit just outside the failing range of 400 to 599 and pin
        // both of its ends.
        auto r = HttpsClient().get(server.http_url("/status/" + std::to_string(code)));
        ASSERT_TRUE(r) << code << ": " << r.error().full();
        EXPECT_EQ(r->head().status, code);
        EXPECT_TRUE(status_failure(r->head()));
    }
    // The final address of a redirected request is named.
    auto redirected = get_body(server.http_url("/redirect-to?url=/status/410"));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message(),
              "HTTP status client error (410 Gone) for url (" + server.http_url("/status/410") + ")");
}

TEST_F(Https, UnusableAddressesFailBeforeAnyConnection) {
    // Counting costs a request of its own, to /count. The comparison below holds only because the
    // server leaves such requests out of the number it reports.
    int before = server.request_count();
    // In turn: nothing at all, no scheme, a bare host, two schemes the client does not speak, a
    // missing host and a space inside the host.
    for (const char* url : {"", "foo", "127.0.0.1", "file:///etc/passwd", "ftp://127.0.0.1/x", "http://", "http:// x/"}) {
        auto r = HttpsClient().get(url);
        EXPECT_FALSE(r) << url;
    }
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(Https, RedirectLimitAndSchemes) {
    // Ten redirects are the most that are followed. The pair of ten and eleven pins the limit from
    // both sides, so changing it means changing both numbers here.
    auto ten = get_body(server.http_url("/redirect/10"));
    ASSERT_TRUE(ten) << ten.error().full();
    EXPECT_EQ(*ten, "done");
    auto eleven = HttpsClient().get(server.http_url("/redirect/11"));
    ASSERT_FALSE(eleven);
    // The phrase is looked for in the full text because it may stand in an inner link of the error
    // chain. The refused schemes below are compared with the outermost message instead.
    EXPECT_NE(eleven.error().full().find("too many redirects"), std::string::npos);

    // The first address is a plain http one that the client accepts, so the refusal comes from
    // checking the scheme again at the redirect target.
    for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto r = HttpsClient().get(server.http_url(std::string("/redirect-to?url=") + target));
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error().message(), "redirect refused") << target;
    }
    // http to https and back are both allowed.
    auto cross = HttpsClient().get(server.http_url("/redirect-to?url=" + server.https_url("/redirect/0")));
    ASSERT_FALSE(cross); // the test CA is not in the built-in set
    // Only the trusted roots change between the failing request above and the passing one below,
    // which shows that the change of scheme was not what failed. The override lasts until the end
    // of the test.
    ScopedRootCertificates roots(server.ca_pem());
    auto ok = get_body(server.http_url("/redirect-to?url=" + server.https_url("/redirect/0")));
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(*ok, "done");
}

TEST_F(Https, OnlyTheRootSetInForceIsTrusted) {
    const std::string url = server.https_url("/redirect/0");
    // The system's own trust settings are never consulted.
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    // Both variables lead to the very CA that signed the server's certificate. A client that
    // honoured SSL_CERT_FILE would accept the connection, so the refusal below proves that it is
    // ignored.
    setenv("SSL_CERT_DIR", server.work_dir().c_str(), 1);
    auto refused = HttpsClient().get(url);
    ASSERT_FALSE(refused);
    // Looking for the word "certificate" separates a trust failure from, say, a refused
    // connection, which would also make the request fail.
    EXPECT_NE(refused.error().full().find("certificate"), std::string::npos) << refused.error().full();

    ScopedRootCertificates roots(server.ca_pem());
    auto accepted = get_body(url);
    ASSERT_TRUE(accepted) << accepted.error().full();
    EXPECT_EQ(*accepted, "done");

    // The certificate names 127.0.0.1 only: another name for the same server fails.
    auto wrong_name = HttpsClient().get(server.https_url("/redirect/0", "localhost"));
    // The test CA is still in force here, so trust is settled and the name is what remains to
    // fail.
    EXPECT_FALSE(wrong_name);
}

TEST_F(Https, BuiltInRootSet) {
    // A lower bound instead of an exact number lets the bundled set gain or lose a few roots
    // without breaking the test.
    EXPECT_GT(built_in_root_certificate_count(), 100);
    EXPECT_TRUE(built_in_root_certificates_pem().starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(root_certificates_pem(), built_in_root_certificates_pem());
    {
        // "x" is no certificate, yet it reads back unchanged: the override is stored as given and
        // is not parsed at this point. Leaving the block must bring the built-in set back, which
        // the last check confirms.
        ScopedRootCertificates roots("x");
        EXPECT_EQ(root_certificates_pem(), "x");
    }
    EXPECT_EQ(root_certificates_pem(), built_in_root_certificates_pem());
}

TEST_F(Https, RequestHead) {
    // The /headers route answers with the request head it received, so the body shows exactly what
    // the client sent.
    auto body = get_body(server.http_url("/headers"));
    ASSERT_TRUE(body) << body.error().full();
    EXPECT_TRUE(body->starts_with("GET /headers HTTP/1.1\r\n")) << *body;
    EXPECT_NE(body->find("Accept: */*"), std::string::npos) << *body;
    EXPECT_EQ(body->find("User-Agent"), std::string::npos) << *body;
    // Without this header the client asks for no compressed form of the body.
    EXPECT_EQ(body->find("Accept-Encoding"), std::string::npos) << *body;
    EXPECT_EQ(body->find("Cookie"), std::string::npos) << *body;
}

TEST_F(Https, CredentialsStayWithTheirHost) {
    const std::string port = std::to_string(server.http_port());
    // The redirect target is a bare path, so host and port stay the same and the credentials from
    // the address are sent again on the second request.
    auto same = get_body("http://user:pw@127.0.0.1:" + port + "/redirect-to?url=/headers");
    ASSERT_TRUE(same) << same.error().full();
    EXPECT_NE(same->find("Authorization: Basic"), std::string::npos) << *same;

    auto other = get_body("http://user:pw@127.0.0.1:" + port + "/redirect-to?url=http://localhost:" + port + "/headers");
    ASSERT_TRUE(other) << other.error().full();
    EXPECT_EQ(other->find("Authorization"), std::string::npos) << *other;
}

TEST_F(Https, ProxiesFromTheEnvironment) {
    // The test server also plays the proxy. A request that reaches it in proxy form is answered
    // with "proxied " and the full address, a direct one with "done", so the body tells which way
    // it came.
    const std::string proxy = server.http_url("");
    // Nothing is expected to listen on port 1. The NO_PROXY cases can therefore succeed only if
    // the proxy is really bypassed.
    const std::string dead = "http://127.0.0.1:1";
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        bool via_proxy;
    } cases[] = {
        {{{"HTTP_PROXY", proxy}}, true},
        {{{"http_proxy", proxy}}, true},
        {{{"ALL_PROXY", proxy}}, true},
        {{{"all_proxy", proxy}}, true},
        {{{"HTTPS_PROXY", proxy}}, false}, // not for an http address
        {{{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"HTTP_PROXY", dead}, {"no_proxy", "*"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        // Cases run in one process, so a variable left from the previous case would otherwise
        // decide the next one.
        testing::clear_proxy_env();
        std::string label;
        for (const auto& [k, v] : c.env) {
            setenv(k, v.c_str(), 1);
            label += std::string(k) + "=" + v + " ";
        }
        auto body = get_body(server.http_url("/redirect/0"));
        ASSERT_TRUE(body) << label << body.error().full();
        if (c.via_proxy) EXPECT_EQ(*body, "proxied " + server.http_url("/redirect/0")) << label;
        else EXPECT_EQ(*body, "done") << label;
    }
    // A proxied request to a name that does not resolve still reaches the proxy.
    testing::clear_proxy_env();
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    // Names under .invalid are reserved and do not resolve. Success means the client hands the
    // name to the proxy instead of looking it up itself.
    auto far = get_body("http://updates.example.invalid/v3/update.json");
    ASSERT_TRUE(far) << far.error().full();
    EXPECT_EQ(*far, "proxied http://updates.example.invalid/v3/update.json");
}

TEST_F(Https, CancelStopsABodyRead) {
    CancelToken cancel;
    auto r = HttpsClient().get(server.http_url("/slow"), cancel);
    ASSERT_TRUE(r) << r.error().full();
    // Taking one chunk first makes sure the body is already flowing, so the cancellation hits a
    // read in progress and not the request.
    auto first = r->next_chunk();
    ASSERT_TRUE(first);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
    });
    std::string chunk;
    Status st;
    // The loop ends either on an error or on an empty chunk, which marks the end of the body. The
    // assertion after it accepts only the error, so a body that simply finished fails the test.
    do st = r->read_chunk(chunk);
    while (st && !chunk.empty());
    // Joined before any assertion: a failed ASSERT returns from the function, and destroying a
    // thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cancelled");
}

TEST_F(Https, SlowReaderGetsEveryByteWithBoundedChunks) {
    std::string content(24u << 20, '\0');
    // Multiplying by 131 walks through all 256 byte values, and the shift adds one more for each
    // MiB. Offset 0 holds 0 and offset 1048576 holds 1, so a MiB that is repeated, lost or swapped
    // changes the content.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 20));
    server.put_file("slow-reader.bin", content);
    auto r = HttpsClient().get(server.http_url("/files/slow-reader.bin"));
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->head().content_length, content.size());
    std::string got, chunk;
    size_t largest = 0;
    for (int i = 0;; ++i) {
        if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the client fill up
        auto st = r->read_chunk(chunk);
        ASSERT_TRUE(st) << st.error().full();
        if (chunk.empty()) break;
        largest = std::max(largest, chunk.size());
        got += chunk;
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 24 MiB.
    EXPECT_TRUE(got == content);
    // The bound is 5242880 bytes against a body of 25165824. A client that went on collecting
    // during the pause could hand over a far larger chunk.
    EXPECT_LE(largest, (4u << 20) + (1u << 20)); // the client pauses instead of buffering the body
}

// --- manifest fetch and the update check ---------------------------------------------------

class ManifestFetch : public Https {};

TEST_F(ManifestFetch, ErrorContexts) {
    // The first file lacks the required version. The second is a good manifest, so its failure
    // further down comes from the /cut/ route and not from the content.
    server.put_file("bad.json", R"({"changelog":[]})");
    server.put_file("good.json", R"({"version":"3.1.4"})");
    struct Case {
        std::string url;
        std::string message;
        // Two links are a context plus its cause. A status failure has one, because it is passed
        // on without the fetch context.
        size_t chain;
    } cases[] = {
        {"", "fetch manifest ", 2},
        {"foo", "fetch manifest foo", 2},
        {"http://127.0.0.1:1/x", "fetch manifest http://127.0.0.1:1/x", 2},
        {server.http_url("/status/503"),
         "HTTP status server error (503 Service Unavailable) for url (" + server.http_url("/status/503") + ")", 1},
        {server.http_url("/files/bad.json"), "parse manifest", 2},
        {server.http_url("/cut/good.json"), "parse manifest", 2},
    };
    for (const auto& c : cases) {
        auto m = fetch_manifest_from(c.url);
        ASSERT_FALSE(m) << c.url;
        EXPECT_EQ(m.error().message(), c.message) << c.url;
        EXPECT_EQ(m.error().chain().size(), c.chain) << c.url << ": " << m.error().full();
    }
}

// A manifest is a few KB. A body past 4 MiB, however it comes and whatever its head says, is a
// body that cannot be read: the fetch fails at the bound and its transfer stops there.
TEST_F(ManifestFetch, ABodyPastTheBoundFailsAndStopsTheTransfer) {
    const std::string doc = R"({"version":"3.1.4"})";
    // JSON allows white space after the value, so padding changes the size and not the meaning: 19
    // bytes of document and 4194285 spaces make exactly 4194304. This size must still be accepted,
    // and one more space must not.
    const std::string exact = doc + std::string(kMaxManifestBytes - doc.size(), ' ');
    server.put_file("exact.json", exact);
    server.put_file("over.json", exact + " ");
    auto exactly = fetch_manifest_from(server.http_url("/nolength/exact.json"));
    ASSERT_TRUE(exactly) << exactly.error().full();
    EXPECT_EQ(exactly->version, "3.1.4");

    // The error of a fetch, none when it succeeded.
    using Fetch = std::function<std::optional<Error>(const std::string&)>;
    // The two fetchers return different result types. Reducing both to an optional error lets them
    // share one table and one loop.
    auto error_of = [](auto r) -> std::optional<Error> {
        if (r) return std::nullopt;
        return std::move(r).error();
    };
    const std::pair<const char*, Fetch> readers[] = {
        {"parse manifest", [&](const std::string& url) { return error_of(fetch_manifest_from(url)); }},
        {"parse firmware manifest", [&](const std::string& url) { return error_of(fetch_firmware_manifest_from(url)); }},
    };
    const std::pair<std::string, bool> bodies[] = {
        {"endless", true}, {"trickle", true}, {"announce/1000000000", true}, // tagged: without end
        {"files/over.json", false}, {"nolength/over.json", false},
    };
    int n = 0;
    for (const auto& [context, fetch] : readers) {
        for (const auto& [route, without_end] : bodies) {
            // The number runs on across both readers, so /endless is asked for as manifest-0 by
            // the first and manifest-5 by the second. Each wait below then concerns its own
            // transfer and not an earlier one.
            const std::string tag = "manifest-" + std::to_string(n++);
            const std::string url = server.http_url("/" + route + (without_end ? "/" + tag : ""));
            SCOPED_TRACE(url);
            std::optional<Error> e = fetch(url);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->chain(), (std::vector<std::string>{context, "manifest larger than 4 MiB"}));
            // A failed fetch alone would not show that the connection was dropped. The server
            // reports a tag as ended once its client has gone, and the optional counts as true
            // even if the byte count were 0.
            if (without_end) {
                EXPECT_TRUE(server.wait_ended(tag)) << "the transfer goes on";
            }
        }
    }
}

TEST(ByteSizeText, NamesTheLargestUnitThatDivides) {
    EXPECT_EQ(byte_size_text(4u << 20), "4 MiB");
    EXPECT_EQ(byte_size_text(std::uint64_t(1) << 30), "1 GiB");
    EXPECT_EQ(byte_size_text(3u << 10), "3 KiB");
    // One byte over 1 MiB divides by no unit and is given in bytes. Zero divides by all of them
    // and still reads as bytes.
    EXPECT_EQ(byte_size_text((1u << 20) + 1), "1048577 bytes");
    EXPECT_EQ(byte_size_text(0), "0 bytes");
}

TEST_F(ManifestFetch, FirmwareTwin) {
    server.put_file("fw-empty.json", "{}");
    server.put_file("fw-bad.json", R"({"firmware":{"p":{"version":null}}})");
    // The address is read from the environment on each call, which is why the same function can be
    // sent to three places in one test.
    setenv(kFirmwareUrlEnv, server.http_url("/files/fw-empty.json").c_str(), 1);
    auto ok = fetch_firmware_manifest();
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_TRUE(ok->firmware.empty());

    setenv(kFirmwareUrlEnv, server.http_url("/files/fw-bad.json").c_str(), 1);
    auto bad = fetch_firmware_manifest();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "parse firmware manifest");

    // With an unusable address the context names it, whereas the parse failure above does not.
    setenv(kFirmwareUrlEnv, "nope", 1);
    auto unusable = fetch_firmware_manifest();
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().message(), "fetch firmware manifest nope");
}

TEST_F(ManifestFetch, UpdateCheck) {
    server.put_file("same.json", R"({"version":"3.1.4","changelog":["x"]})");
    server.put_file("newer.json", R"({"version":"3.2.0","changelog":["one","two"],"artifacts":{}})");
    server.put_file("nolog.json", R"({"version":"3.1.5"})");
    server.put_file("notjson.json", "<html>");

    setenv(kUpdateUrlEnv, server.http_url("/files/same.json").c_str(), 1);
    auto same = check_for_update();
    ASSERT_TRUE(same) << same.error().full();
    EXPECT_FALSE(same->available);
    // The running version is fixed in this test. When the program's version changes, this value
    // and the versions in the files above have to move with it.
    EXPECT_EQ(same->current_version, "3.1.4");
    EXPECT_EQ(same->latest_version, "3.1.4");

    // Newer without a package for this platform is still available.
    setenv(kUpdateUrlEnv, server.http_url("/files/newer.json").c_str(), 1);
    auto newer = check_for_update();
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->available);
    EXPECT_EQ(newer->latest_version, "3.2.0");
    EXPECT_EQ(newer->changelog, (std::vector<std::string>{"one", "two"}));

    setenv(kUpdateUrlEnv, server.http_url("/nolength/nolog.json").c_str(), 1);
    auto nolog = check_for_update();
    ASSERT_TRUE(nolog);
    EXPECT_TRUE(nolog->changelog.empty());

    // This file is not written by the test, so the server answers 404.
    setenv(kUpdateUrlEnv, server.http_url("/files/missing.json").c_str(), 1);
    auto missing = check_for_update();
    ASSERT_FALSE(missing);
    EXPECT_EQ(update_check_failure_text(missing.error()),
              "update check failed: HTTP status client error (404 Not Found) for url (" +
                  server.http_url("/files/missing.json") + ")");

    setenv(kUpdateUrlEnv, server.http_url("/files/notjson.json").c_str(), 1);
    auto notjson = check_for_update();
    ASSERT_FALSE(notjson);
    // Only the outermost message reaches this text: the cause beneath "parse manifest" is left
    // out.
    EXPECT_EQ(update_check_failure_text(notjson.error()), "update check failed: parse manifest");
}

} // namespace
} // namespace tessard::ota

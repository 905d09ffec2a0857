// The HTTPS client of the update code: one client with default settings per request, GET only.
//
// Default settings: HTTP/1.1 only; Accept "*/*", no User-Agent, no compression; at most 10
// redirects, each checked again for an http/https address, credentials dropped when the host
// changes and no cookies at all; proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (either case) resolved for every hop; TCP keep-alive after 15 s; idle connections closed after
// 90 s; no request, connect or read time-out. TLS 1.2 or later, the server chain checked against
// the built-in root set only (never the system store, whatever SSL_CERT_FILE says) and the host
// name checked; no client certificate.
//
// Blocking: call from a thread that may wait (a download's own thread or the blocking pool).
// A CancelToken stops a request or body read from another thread within about 100 ms.
#pragma once

#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessard::ota {

// Shared stop flag: copies refer to the same flag.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline constexpr int kMaxRedirects = 10;

struct ResponseHead {
    int status = 0;
    std::string final_url;                     // normalised address of the final response
    std::optional<std::uint64_t> content_length; // the declared exact length, if any
};

// Reason phrase of a status code from a fixed table ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);

// A size for texts: "4 MiB", "1 GiB", "64 KiB" when that unit divides it, else "{n} bytes".
std::string byte_size_text(std::uint64_t n);

// For 400..599: "HTTP status client error (404 Not Found) for url (…)" / "... server error ...";
// success otherwise.
Status status_failure(const ResponseHead& head);

// The body of one response, read in the chunks the connection delivers.
class HttpsResponse {
public:
    struct Impl;
    explicit HttpsResponse(std::unique_ptr<Impl> impl);
    HttpsResponse(HttpsResponse&&) noexcept;
    HttpsResponse& operator=(HttpsResponse&&) noexcept;
    ~HttpsResponse();

    const ResponseHead& head() const;

    // The next chunk of the body: empty at the end. The view stays valid until the next call.
    // Errors: the body broke off or could not be read; "cancelled".
    Result<std::string_view> next_chunk();
    // The same, moving the chunk into `out` (whose old buffer the client reuses): `out` is left
    // empty at the end.
    Status read_chunk(std::string& out);
    // The rest of the body in one piece, at most `max_bytes` of it: a body announced longer, or
    // one whose bytes received pass the bound, whatever the head said, fails with "{what} larger
    // than {max_bytes}" (byte_size_text) and nothing more is read.
    Result<std::string> read_all(std::uint64_t max_bytes, std::string_view what);

private:
    std::unique_ptr<Impl> impl_;
};

class HttpsClient {
public:
    // Sends GET for `url` and follows redirects until a final response head arrives. Errors: the
    // address does not parse or is not http/https (no connection is tried), too many redirects, a
    // redirect to another scheme, connection, TLS or protocol failures, "cancelled". A status of
    // 400..599 is a valid response here; see status_failure.
    Result<HttpsResponse> get(std::string_view url, const CancelToken& cancel = CancelToken()) const;
};

// The PEM text of the root certificate authorities in force: the built-in set, or a test set
// installed by ScopedRootCertificates.
std::string root_certificates_pem();
std::string_view built_in_root_certificates_pem();
int built_in_root_certificate_count();

// Replaces the root set for the lifetime of the object (tests and test programs).
class ScopedRootCertificates {
public:
    explicit ScopedRootCertificates(std::string pem);
    ~ScopedRootCertificates();
    ScopedRootCertificates(const ScopedRootCertificates&) = delete;
    ScopedRootCertificates& operator=(const ScopedRootCertificates&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace tessard::ota

/*
 * Fetches a URL with GET over libcurl and hands the body out at the caller's pace.
 * HttpsClient::get checks the address, copies the root set in force into a fresh Impl, then lets
 * setup() fix the options and send() walk the redirects up to a final head. From then on the body
 * readers drive the same Impl::step() loop, in which curl calls on_header and on_body on the
 * caller's own thread. The root override is shared between requests under a mutex, while a
 * response belongs to one thread at a time.
 */
#include "daemon/src/ota/https.h"

#include "platform/env.h"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

// Generated at build time from the Mozilla bundle of the system's CA package.
namespace tessard::ota::roots {
extern const char* const pem_text;
extern const std::size_t pem_size;
extern const int count;
} // namespace tessard::ota::roots

namespace tessard::ota {

namespace {

std::mutex roots_mutex;
std::optional<std::string> roots_override;

// curl_global_init has to come before other curl use, and not every curl build lets several
// threads call it at once, so the first request runs it and concurrent ones wait.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part) {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
    std::string out(s);
    curl_free(s);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Addresses are parsed with CURLU_NON_SUPPORT_SCHEME, so an ftp address gets through the parser
// and is turned down here, with its scheme named in the error. send() repeats the check for each
// redirect target.
Status check_scheme(CURLU* u) {
    std::string scheme = lower(url_part(u, CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") return Error("unsupported URL scheme `" + scheme + "`");
    return {};
}

Result<UrlPtr> parse_url(std::string_view text) {
    UrlPtr u(curl_url());
    if (!u) return Error("out of memory");
    std::string s(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error(std::string("invalid URL: ") + curl_url_strerror(rc));
    if (auto st = check_scheme(u.get()); !st) return std::move(st).error();
    return u;
}

// The lower-case name wins when both are set. An empty value counts as unset, so an empty
// https_proxy still lets HTTPS_PROXY apply.
std::optional<std::string> env_either(const char* lower_name, const char* upper_name) {
    for (const char* n : {lower_name, upper_name}) {
        auto v = platform::env_var(n);
        if (v && !v->empty()) return v;
    }
    return std::nullopt;
}

// The proxy for one hop, by the address's scheme; "" for a direct connection.
std::string proxy_for(const std::string& scheme) {
    std::optional<std::string> p =
        scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
    // Only a missing scheme-specific proxy leads here: an https address with just HTTP_PROXY and
    // ALL_PROXY set goes through ALL_PROXY.
    if (!p) p = env_either("all_proxy", "ALL_PROXY");
    return p.value_or("");
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Builds the key by which send() tells whether a redirect stays on the same origin. Case is folded
// and the scheme's usual port filled in, so under http a host without a port equals the same host
// with port 80, while a move from http to https counts as a change.
std::string origin_with_default_port(CURLU* u) {
    char* s = nullptr;
    std::string port;
    if (curl_url_get(u, CURLUPART_PORT, &s, CURLU_DEFAULT_PORT) == CURLUE_OK && s) {
        port = s;
        curl_free(s);
    }
    return lower(url_part(u, CURLUPART_SCHEME)) + "://" + lower(url_part(u, CURLUPART_HOST)) + ":" + port;
}

} // namespace

std::string_view built_in_root_certificates_pem() { return {roots::pem_text, roots::pem_size}; }
int built_in_root_certificate_count() { return roots::count; }

// Returns a copy made under the lock, so a request keeps its set even if a ScopedRootCertificates
// comes or goes while it runs.
std::string root_certificates_pem() {
    std::lock_guard lock(roots_mutex);
    return roots_override ? *roots_override : std::string(built_in_root_certificates_pem());
}

ScopedRootCertificates::ScopedRootCertificates(std::string pem) {
    std::lock_guard lock(roots_mutex);
    // Remembering the set in force lets nested objects unwind. They must be destroyed in reverse
    // order of creation, or an older set returns while a newer object still lives.
    previous_ = roots_override;
    roots_override = std::move(pem);
}

ScopedRootCertificates::~ScopedRootCertificates() {
    std::lock_guard lock(roots_mutex);
    roots_override = previous_;
}

std::string_view reason_phrase(int status) {
    struct Entry {
        int code;
        std::string_view text;
    };
    static constexpr Entry table[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& e : table)
        if (e.code == status) return e.text;
    return "<unknown status code>";
}

// Tries the largest unit first and takes it only if it divides n exactly, so nothing is rounded:
// 4194304 gives "4 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes". Zero is divisible
// by each unit, so it is sent to the bytes form explicitly.
std::string byte_size_text(std::uint64_t n) {
    static constexpr std::pair<int, const char*> units[] = {{30, " GiB"}, {20, " MiB"}, {10, " KiB"}};
    for (const auto& [shift, unit] : units)
        if (n != 0 && n % (std::uint64_t(1) << shift) == 0) return std::to_string(n >> shift) + unit;
    return std::to_string(n) + " bytes";
}

Status status_failure(const ResponseHead& head) {
    const char* kind = nullptr;
    if (head.status >= 400 && head.status <= 499) kind = "HTTP status client error";
    else if (head.status >= 500 && head.status <= 599) kind = "HTTP status server error";
    if (!kind) return {};
    std::string code = std::to_string(head.status);
    return Error(std::string(kind) + " (" + code + " " + std::string(reason_phrase(head.status)) + ") for url (" +
                 head.final_url + ")");
}

// One transfer at a time on one easy handle, driven by a multi handle so the caller can pull the
// head first and then the body chunk by chunk.
struct HttpsResponse::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    UrlPtr url;
    std::string roots;
    CancelToken cancel;
    // curl writes here through a pointer set in setup(), and the callbacks hold the address of the
    // Impl as well. An Impl must therefore stay where it was created; moving a response moves only
    // the unique_ptr.
    char errbuf[CURL_ERROR_SIZE] = {};

    // State of the current hop.
    bool attached = false;
    bool head_complete = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    int status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> location;
    bool discard_body = false;

    std::string buf;   // body bytes not yet handed out
    std::string chunk; // the last chunk handed out
    ResponseHead head;

    ~Impl() {
        // The order matters: the easy handle leaves the multi handle before either is cleaned up,
        // and the header list goes last because curl keeps a pointer to it, not a copy.
        if (attached) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    // curl calls this for each header line, line end included. The full size is returned on each
    // path, since any other count makes curl abort the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * n);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new response head (informational, redirect or final).
            self->status = 0;
            self->content_length.reset();
            self->location.reset();
            size_t sp = line.find(' ');
            // In "HTTP/1.1 302 Found" the space is at index 8, and indexes 9 to 11 build up 3, 30,
            // 302. A line that is too short or a non-digit leaves 0, which never completes a head.
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                int code = 0;
                for (size_t i = sp + 1; i < sp + 4; ++i) {
                    char c = line[i];
                    if (c < '0' || c > '9') { code = 0; break; }
                    code = code * 10 + (c - '0');
                }
                self->status = code;
            }
            return size * n;
        }
        if (line == "\r\n" || line == "\n") {
            // An informational head such as 100 is passed over here; the final head follows it in
            // the same transfer.
            if (self->status >= 200) {
                self->head_complete = true;
                // Decided before the first body byte arrives, because on_body relies on it. A
                // redirect status without a Location cannot be followed, so it stands as the final
                // response and keeps its body.
                self->discard_body = is_redirect(self->status) && self->location.has_value();
                // curl reports -1 for an unknown length, as with a chunked body; content_length
                // then stays empty instead of turning into a huge unsigned number.
                curl_off_t len = -1;
                if (curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
                    self->content_length = static_cast<std::uint64_t>(len);
            }
            return size * n;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(std::string(line.substr(0, colon)));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                      value.back() == '\t'))
                value.remove_suffix(1);
            if (name == "location") self->location = std::string(value);
        }
        return size * n;
    }

    // Body bytes wait here until the reader takes them; past this much the transfer pauses, so a
    // slow reader never makes the client hold more than a few megabytes.
    static constexpr size_t kMaxBuffered = 4u << 20;
    bool paused = false;

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (self->discard_body) return size * n;
        // The test precedes the append, so the buffer can pass the limit by one piece: at 4194303
        // bytes the next piece still goes in, at 4194304 the transfer pauses.
        if (self->buf.size() >= kMaxBuffered) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE; // curl keeps this piece and hands it over again on resume
        }
        self->buf.append(data, size * n);
        return size * n;
    }

    void resume() {
        if (paused) {
            // Cleared before the call because curl_easy_pause may deliver the held piece at once
            // through on_body, which can set the flag again.
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
    }

    Error transfer_error() const {
        std::string text = curl_easy_strerror(result);
        if (errbuf[0]) text += std::string(": ") + errbuf;
        return Error(text);
    }

    // Runs for each hop before the handle joins the multi handle, since a redirect may change the
    // scheme and with it the proxy.
    Status configure_hop() {
        if (curl_easy_setopt(easy, CURLOPT_CURLU, url.get()) != CURLE_OK) return Error("cannot use the address");
        std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
        std::string proxy = proxy_for(scheme);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()); // "" = direct, and curl reads no variables
        auto no_proxy = env_either("no_proxy", "NO_PROXY");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
        return {};
    }

    Status setup() {
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) return Error("cannot create an HTTP client");
        curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
        headers = curl_slist_append(headers, "Accept: */*");
        headers = curl_slist_append(headers, "User-Agent:");
        CURLcode rc = CURLE_OK;
        // Stops at the first option curl refuses and keeps its code. One check after the list then
        // covers all of it, and no request starts with, say, a root set that curl did not accept.
        auto set = [&](CURLoption opt, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
        };
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_ERRORBUFFER, errbuf);
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_HTTPHEADER, headers);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L); // each hop is checked and proxied here
        set(CURLOPT_TCP_KEEPALIVE, 1L);
        set(CURLOPT_TCP_KEEPIDLE, 15L);
        set(CURLOPT_TCP_KEEPINTVL, 15L);
        set(CURLOPT_MAXAGE_CONN, 90L);
        // No time-outs: 0 would mean curl's 300 s connect default, so give the largest value.
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
        set(CURLOPT_TIMEOUT, 0L);
        set(CURLOPT_LOW_SPEED_LIMIT, 0L);
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_BUFFERSIZE, 512L * 1024);
        // Trust only the built-in roots: clear the compiled-in bundle and folder of the system.
        set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
        set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
        set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
        set(CURLOPT_WRITEDATA, this);
        if (rc != CURLE_OK) return Error(std::string("cannot set up the HTTP client: ") + curl_easy_strerror(rc));
        return {};
    }

    // Wipes what the previous hop left, error text included, before the handle is added: from then
    // on curl_multi_perform may run the callbacks that fill these fields.
    Status start_hop() {
        if (auto st = configure_hop(); !st) return st;
        head_complete = false;
        done = false;
        result = CURLE_OK;
        status = 0;
        content_length.reset();
        location.reset();
        discard_body = false;
        buf.clear();
        errbuf[0] = 0;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error("cannot start the request");
        attached = true;
        return {};
    }

    void end_hop() {
        if (attached) curl_multi_remove_handle(multi, easy);
        attached = false;
    }

    // Runs the transfer once: waits for activity (or 100 ms) and collects a finished transfer.
    Status step() {
        if (cancel.cancelled()) return Error("cancelled");
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) return Error(std::string("HTTP client failure: ") + curl_multi_strerror(mc));
        int left = 0;
        // The outcome of the transfer itself arrives as a message, not as the return value of
        // curl_multi_perform, and may come in the same pass as the last body bytes.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                done = true;
                result = msg->data.result;
            }
        }
        // Waits only when there is nothing to act on. With body bytes, a finished transfer or a
        // redirect head at hand, polling would just hold up the caller.
        if (!done && buf.empty() && !(head_complete && discard_body)) {
            mc = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            if (mc != CURLM_OK) return Error(std::string("HTTP client failure: ") + curl_multi_strerror(mc));
        }
        return {};
    }

    // Sends the request and follows redirects until the final head.
    Status send() {
        for (int redirects = 0;; ++redirects) {
            if (auto st = start_hop(); !st) return st;
            while (!head_complete && !done)
                if (auto st = step(); !st) return st;
            // A transfer that broke after its final head still passes; the body readers report
            // that error once the buffered bytes are taken.
            if (!head_complete) return done && result != CURLE_OK ? transfer_error() : Error("no response head");
            if (!discard_body) break;
            // A redirect: drop its body, resolve the new address and check it like the first one.
            std::string loc = *location;
            std::string before = origin_with_default_port(url.get());
            // The transfer was given this same CURLU handle, so it has to end before the address
            // in it is changed.
            end_hop();
            // The counter holds the redirects already followed: at 9 the tenth is allowed, at 10
            // the sum is 11 and the request fails.
            if (redirects + 1 > kMaxRedirects) return Error("too many redirects (more than 10)");
            // The handle still holds the old address, against which curl resolves a relative
            // Location.
            CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME);
            if (rc != CURLUE_OK) return Error(std::string("invalid redirect address: ") + curl_url_strerror(rc));
            if (auto st = check_scheme(url.get()); !st)
                return std::move(st).error().context("redirect refused");
            if (origin_with_default_port(url.get()) != before) {
                // Credentials belong to the host they were given for.
                curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
                curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
            }
        }
        head.status = status;
        head.content_length = content_length;
        head.final_url = url_part(url.get(), CURLUPART_URL);
        return {};
    }
};

HttpsResponse::HttpsResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl. A moved-from response has none, so it
// may only be destroyed or assigned to.
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&&) noexcept = default;
HttpsResponse::~HttpsResponse() = default;

const ResponseHead& HttpsResponse::head() const { return impl_->head; }

// Runs step() only while nothing is buffered. Bytes received before a failure are handed out first
// and the error follows on a later call; after a normal end, further calls return empty again.
Result<std::string_view> HttpsResponse::next_chunk() {
    Impl& s = *impl_;
    if (s.buf.empty()) s.resume();
    while (s.buf.empty() && !s.done)
        if (auto st = s.step(); !st) return std::move(st).error();
    if (!s.buf.empty()) {
        s.chunk.clear();
        // The caller's view points into chunk, which on_body never touches, while buf takes over
        // the emptied string and its storage.
        std::swap(s.chunk, s.buf);
        return std::string_view(s.chunk);
    }
    if (s.result != CURLE_OK) return s.transfer_error();
    return std::string_view();
}

Status HttpsResponse::read_chunk(std::string& out) {
    Impl& s = *impl_;
    out.clear();
    if (s.buf.empty()) s.resume();
    while (s.buf.empty() && !s.done)
        if (auto st = s.step(); !st) return st;
    if (!s.buf.empty()) {
        // The string was emptied above, so buf is left empty, as the next call's test requires.
        std::swap(out, s.buf);
        return {};
    }
    if (s.result != CURLE_OK) return s.transfer_error();
    return {};
}

Result<std::string> HttpsResponse::read_all(std::uint64_t max_bytes, std::string_view what) {
    auto too_large = [&] { return Error(std::string(what) + " larger than " + byte_size_text(max_bytes)); };
    // An announced length over the bound fails before the body is read; a missing or understated
    // one is caught in the loop.
    if (impl_->head.content_length && *impl_->head.content_length > max_bytes) return too_large();
    std::string all;
    for (;;) {
        auto c = next_chunk();
        if (!c) return std::move(c).error();
        if (c->empty()) return all;
        // Comparing with the room left cannot wrap around, because all never grows past max_bytes.
        // With a bound of 10 and 8 bytes held, a chunk of 3 exceeds the remaining 2.
        if (c->size() > max_bytes - all.size()) return too_large();
        all.append(*c);
    }
}

Result<HttpsResponse> HttpsClient::get(std::string_view url, const CancelToken& cancel) const {
    init_curl();
    auto parsed = parse_url(url);
    if (!parsed) return std::move(parsed).error();
    auto impl = std::make_unique<HttpsResponse::Impl>();
    impl->url = std::move(*parsed);
    impl->roots = root_certificates_pem();
    // The copy shares its flag with the caller's token, which is how another thread reaches
    // step().
    impl->cancel = cancel;
    if (auto st = impl->setup(); !st) return std::move(st).error();
    if (auto st = impl->send(); !st) return std::move(st).error();
    return HttpsResponse(std::move(impl));
}

} // namespace tessard::ota

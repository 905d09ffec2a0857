/*
 * Downloads a manifest and parses it in one blocking pass. Both kinds run through the same
 * template, which sends the request, checks the status, reads the size-limited body and parses it,
 * leaving at the first failure. The kinds differ only in the parser and the context texts passed
 * in.
 */
#include "daemon/src/ota/manifest_fetch.h"

#include "daemon/src/ota/locations.h"

namespace tessard::ota {

namespace {

template <class Doc, class Parse, class SendContext>
Result<Doc> fetch(std::string_view url, const CancelToken& cancel, Parse parse, SendContext send_context,
                  const char* parse_context) {
    auto response = send_context(HttpsClient().get(url, cancel), url);
    if (!response) return std::move(response).error();
    // The status is checked before the body is read, so an error page is reported by its status
    // and not as a malformed manifest.
    if (auto st = status_failure(response->head()); !st) return std::move(st).error();
    auto body = response->read_all(kMaxManifestBytes, "manifest");
    if (!body) return std::move(body).error().context(parse_context);
    auto doc = parse(*body);
    if (!doc) return std::move(doc).error().context(parse_context);
    return std::move(*doc);
}

} // namespace

Result<Manifest> fetch_manifest_from(std::string_view url, const CancelToken& cancel) {
    return fetch<Manifest>(url, cancel, parse_manifest, fetch_manifest_context<HttpsResponse>, "parse manifest");
}

Result<FirmwareManifest> fetch_firmware_manifest_from(std::string_view url, const CancelToken& cancel) {
    return fetch<FirmwareManifest>(url, cancel, parse_firmware_manifest,
                                   fetch_firmware_manifest_context<HttpsResponse>, "parse firmware manifest");
}

Result<Manifest> fetch_manifest(const CancelToken& cancel) { return fetch_manifest_from(update_manifest_url(), cancel); }

Result<FirmwareManifest> fetch_firmware_manifest(const CancelToken& cancel) {
    return fetch_firmware_manifest_from(firmware_manifest_url(), cancel);
}

} // namespace tessard::ota

#include "platform/updater/http_client.h"
#include "platform/updater/updater.h"

namespace qm::platform::updater {

Result<void> verify(const UpdateOffer& offer, std::span<const uint8_t> archive)
{
    return base::verify_minisign(archive, offer.signature, offer.settings.pubkey, offer.version,
        offer.settings.require_signed_version);
}

Result<base::ByteBuffer> download(const UpdateOffer& offer, const DownloadCallbacks& callbacks)
{
    // 1. Ask for the raw archive unless the caller's headers say otherwise.
    HttpRequest request;
    request.url = offer.download_url;
    request.headers = with_default_header(offer.settings.headers, "Accept", "application/octet-stream");
    // 2. A client like the feed's.
    request.certificates = offer.settings.certificates;
    request.hostnames = offer.settings.hostnames;
    // An archive larger than any release, or a server that stops sending, ends the
    // download rather than the memory or the worker.
    request.limits = offer.settings.limits.for_archive();
    // 5., 6. Progress from the announced length, body into one buffer (made at the
    // announced length when there is one).
    std::optional<std::optional<uint64_t>> content_length;
    request.on_body_chunk = [&](const HttpResponse& so_far, size_t chunk_size) {
        if (!content_length) {
            auto header = so_far.header("Content-Length");
            content_length = header ? parse_content_length(*header) : std::nullopt;
        }
        if (callbacks.on_chunk)
            callbacks.on_chunk(chunk_size, *content_length);
    };

    // 3. Send.
    HttpResponse response = QM_TRY(http_get(request));
    // 4. Only a success status carries the archive.
    if (response.status < 200 || response.status > 299)
        return Error("`Download request failed with status: " + status_text(response.status) + "`");
    if (response.body_error)
        return *response.body_error;
    if (callbacks.on_finish)
        callbacks.on_finish();
    // 7. Verify, 8. answer the bytes.
    QM_TRY_VOID(verify(offer, response.body));
    return std::move(response.body);
}

} // namespace qm::platform::updater

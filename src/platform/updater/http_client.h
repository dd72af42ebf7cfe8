#pragma once
// One GET request over libcurl, with a new easy handle each time so that no
// connection, cookie or cache outlives a request. Messages about a request
// end with " for url (<url>)".
//
// A request has no overall time limit: a transfer that keeps receiving may take as
// long as it needs. What ends it is silence (nothing received for the stall time),
// a connection that cannot be set up in the connect time, or a body larger than the
// request allows or than its own Content-Length.

#include "base/byte_buffer.h"
#include "base/result.h"
#include "platform/updater/settings.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::updater {

// The user agent of every updater request.
std::string_view product_token();

// A healthy server, or a proxy in front of it, sets up a connection within seconds and
// never stays silent for long; these leave room for slow links and busy proxies.
inline constexpr std::chrono::milliseconds k_connect_time = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds k_stall_time = std::chrono::minutes(2);
// Far above any release of the shell (its bundle is one executable).
inline constexpr uint64_t k_archive_bytes = uint64_t(1) << 30;

// What ends a request that will not finish.
struct TransferLimits {
    // Name resolution, TCP and TLS together.
    std::chrono::milliseconds connect_time = k_connect_time;
    // Nothing received for this long, at any point after the start.
    std::chrono::milliseconds stall_time = k_stall_time;
    // The body, whatever its Content-Length says.
    uint64_t max_body_bytes = k_archive_bytes;
};

struct HttpResponse {
    std::string url;                 // of the final answer, after redirects
    long status = 0;
    HeaderList headers;              // of the final answer
    base::ByteBuffer body;
    std::optional<Error> body_error; // the answer came, its body could not be read whole

    std::optional<std::string_view> header(std::string_view name) const;
    std::string_view body_text() const { return body.text(); }
};

struct HttpRequest {
    std::string url;
    HeaderList headers;
    CertificateCheck certificates = CertificateCheck::Verify;
    HostnameCheck hostnames = HostnameCheck::Verify;
    TransferLimits limits = {};
    // Called after each chunk of the body has been appended.
    std::function<void(const HttpResponse& so_far, size_t chunk_size)> on_body_chunk;
};

// Fails only when no final answer arrived (connection, TLS, proxy, protocol, or a
// redirect whose target gave none). Messages name the URL of the hop that failed.
Result<HttpResponse> http_get(const HttpRequest& request);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

// Headers plus `name: value` unless a header of that name is present already.
HeaderList with_default_header(HeaderList headers, std::string_view name, std::string_view value);

bool header_name_equals(std::string_view a, std::string_view b);

// A Content-Length value that may be relied on: visible ASCII and tabs, reading as a
// decimal number with an optional leading "+".
std::optional<uint64_t> parse_content_length(std::string_view value);

// "1 GiB", "512 KiB", "1000 bytes": a limit as people read it.
std::string size_text(uint64_t bytes);

} // namespace qm::platform::updater

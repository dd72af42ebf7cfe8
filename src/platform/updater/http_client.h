#pragma once
// One GET request over libcurl, with a new easy handle each time so that no
// connection, cookie or cache outlives a request. Messages about a request
// end with " for url (<url>)".

#include "base/result.h"
#include "platform/updater/settings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::updater {

// The user agent of every updater request.
std::string_view product_token();

struct HttpResponse {
    long status = 0;
    HeaderList headers;              // of the final answer, after redirects
    std::vector<uint8_t> body;
    std::optional<Error> body_error; // the answer came, its body could not be read whole

    std::optional<std::string_view> header(std::string_view name) const;
    std::string_view body_text() const
    {
        return { reinterpret_cast<const char*>(body.data()), body.size() };
    }
};

struct HttpRequest {
    std::string url;
    HeaderList headers;
    CertificateCheck certificates = CertificateCheck::Verify;
    HostnameCheck hostnames = HostnameCheck::Verify;
    // Called after each chunk of the body has been appended.
    std::function<void(const HttpResponse& so_far, size_t chunk_size)> on_body_chunk;
};

// Fails only when no answer arrived (connection, TLS, proxy, protocol).
Result<HttpResponse> http_get(const HttpRequest& request);

// "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

// Headers plus `name: value` unless a header of that name is present already.
HeaderList with_default_header(HeaderList headers, std::string_view name, std::string_view value);

bool header_name_equals(std::string_view a, std::string_view b);

} // namespace qm::platform::updater

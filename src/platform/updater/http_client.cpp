#include "platform/updater/http_client.h"

#include "base/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#ifndef QM_UPDATER_PRODUCT_TOKEN
#define QM_UPDATER_PRODUCT_TOKEN "qm-updater/0"
#endif

namespace qm::platform::updater {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    explicit Transfer(const HttpRequest& r) : request(&r) {}

    const HttpRequest* request;
    HttpResponse response;
    long answer_status = 0;       // of the answer whose headers are arriving
    bool final_headers = false;   // every header of the final answer has arrived
    bool body_started = false;
    std::optional<uint64_t> content_length; // of the answer whose body is arriving
    // Bytes of body libcurl counted on this hop, also those of a redirect's body that
    // it reads and discards.
    curl_off_t body_bytes_seen = 0;
    Clock::time_point last_received = Clock::now();
    std::optional<std::string> refusal; // why the transfer was ended from here
};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string duration_text(std::chrono::milliseconds time)
{
    if (time.count() % 1000 == 0)
        return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

// "HTTP/1.1 302 Found", "HTTP/2 200": the status code, 0 when there is none.
long status_of(std::string_view status_line)
{
    size_t space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4)
        return 0;
    long status = 0;
    for (char c : status_line.substr(space + 1, 3)) {
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// An answer that libcurl does not hand over but goes past: an interim one (1xx), or a
// redirect, which it follows (any 3xx with a Location, as libcurl decides it). Its
// status and headers are not the request's; a failure after it is a failure to get
// the answer.
bool passed_over(const Transfer& transfer)
{
    const long status = transfer.answer_status;
    if (status >= 100 && status < 200)
        return true;
    auto location = transfer.response.header("Location");
    return status >= 300 && status < 400 && location && !location->empty();
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_received = Clock::now();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or a 1xx): forget the previous headers.
        transfer->response.headers.clear();
        transfer->answer_status = status_of(line);
        transfer->final_headers = false;
    } else if (trim(line).empty()) {
        transfer->final_headers = !passed_over(*transfer);
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
            std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

// Before the first byte of the body: refuse an announced length over the limit
// before receiving any of it, and reserve the room for one that fits, so that the
// buffer is made once at its final size.
bool start_body(Transfer& transfer)
{
    transfer.body_started = true;
    const uint64_t limit = transfer.request->limits.max_body_bytes;
    auto header = transfer.response.header("Content-Length");
    transfer.content_length = header ? parse_content_length(*header) : std::nullopt;
    if (!transfer.content_length)
        return true;
    if (*transfer.content_length > limit) {
        transfer.refusal = "the announced length of " + std::to_string(*transfer.content_length)
            + " bytes is over the limit of " + size_text(limit);
        return false;
    }
    if (auto reserved = transfer.response.body.reserve(size_t(*transfer.content_length)); !reserved.ok()) {
        transfer.refusal = reserved.error_message();
        return false;
    }
    return true;
}

std::optional<std::string> body_overrun(const Transfer& transfer, size_t chunk_size)
{
    const uint64_t received = uint64_t(transfer.response.body.size()) + chunk_size;
    const uint64_t limit = transfer.request->limits.max_body_bytes;
    if (received > limit)
        return "the body is larger than the limit of " + size_text(limit);
    if (transfer.content_length && received > *transfer.content_length)
        return "the body is longer than its Content-Length of " + std::to_string(*transfer.content_length) + " bytes";
    return std::nullopt;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!transfer->body_started && !start_body(*transfer))
        return 0;
    if (auto overrun = body_overrun(*transfer, n)) {
        transfer->refusal = std::move(overrun);
        return 0;
    }
    auto appended = transfer->response.body.append({ reinterpret_cast<const uint8_t*>(data), n });
    if (!appended.ok()) {
        transfer->refusal = appended.error_message();
        return 0;
    }
    if (transfer->request->on_body_chunk)
        transfer->request->on_body_chunk(transfer->response, n);
    return n;
}

// libcurl calls this at least about once a second while a transfer is open, also
// when nothing arrives: the place to notice silence. Body bytes count here, as libcurl
// counts them: those handed over and those of a redirect that it reads and drops.
// Header lines count as they arrive (on_header).
int on_progress(void* user, curl_off_t, curl_off_t body_bytes, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    // The count starts again at 0 on each hop; only a rise means bytes came.
    if (body_bytes > transfer->body_bytes_seen)
        transfer->last_received = Clock::now();
    transfer->body_bytes_seen = body_bytes;
    const auto stall_time = transfer->request->limits.stall_time;
    if (Clock::now() - transfer->last_received < stall_time)
        return 0;
    transfer->refusal = "nothing was received for " + duration_text(stall_time);
    return 1;
}

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

std::string_view product_token() { return QM_UPDATER_PRODUCT_TOKEN; }

bool header_name_equals(std::string_view a, std::string_view b)
{
    return base::equal_ignoring_ascii_case(a, b);
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (header_name_equals(key, name))
            return value;
    }
    return std::nullopt;
}

HeaderList with_default_header(HeaderList headers, std::string_view name, std::string_view value)
{
    bool present = std::any_of(headers.begin(), headers.end(),
        [&](const auto& header) { return header_name_equals(header.first, name); });
    if (!present)
        headers.emplace_back(std::string(name), std::string(value));
    return headers;
}

Result<HttpResponse> http_get(const HttpRequest& request)
{
    global_init();
    const std::string for_url = " for url (" + request.url + ")";
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        return Error("error building the HTTP client" + for_url);
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (!grown)
            return Error("error building the HTTP client" + for_url);
        (void)header_list.release();
        header_list.reset(grown);
    }

    Transfer transfer(request);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, QM_UPDATER_PRODUCT_TOKEN);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Feed and archive come over the web only: a manifest must not be able to
    // point the download at a local file or another protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.certificates == CertificateCheck::Verify ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.hostnames == HostnameCheck::Verify ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.limits.connect_time.count()));
    // No overall time limit and the proxies of the environment: libcurl's defaults.

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // After redirects, the URL of the last hop: the one that answered, or failed to.
    const char* last_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last_url);
    transfer.response.url = last_url && *last_url ? last_url : request.url;
    if (code != CURLE_OK) {
        const std::string for_last_url = " for url (" + transfer.response.url + ")";
        std::string detail = transfer.refusal ? *transfer.refusal
            : error_buffer[0]                 ? std::string(error_buffer)
                                              : std::string(curl_easy_strerror(code));
        // No final answer, only a redirect or nothing at all: the request failed, as
        // it does when the first server gives nothing.
        if (!transfer.final_headers || status == 0)
            return Error("error sending request: " + detail + for_last_url);
        transfer.response.body_error = Error("error reading response body: " + detail + for_last_url);
    }
    return std::move(transfer.response);
}

std::optional<uint64_t> parse_content_length(std::string_view value)
{
    for (char c : value) {
        if (c != '\t' && (c < 0x21 || c > 0x7E))
            return std::nullopt;
    }
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (length > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        length = length * 10 + digit;
    }
    return length;
}

std::string size_text(uint64_t bytes)
{
    static constexpr std::pair<uint64_t, const char*> units[] = {
        { 1ull << 30, " GiB" }, { 1ull << 20, " MiB" }, { 1ull << 10, " KiB" }
    };
    for (const auto& [unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + name;
    }
    return std::to_string(bytes) + " bytes";
}

std::string status_text(long status)
{
    static constexpr std::pair<long, const char*> phrases[] = {
        { 100, "Continue" }, { 101, "Switching Protocols" }, { 102, "Processing" }, { 103, "Early Hints" },
        { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" }, { 203, "Non Authoritative Information" },
        { 204, "No Content" }, { 205, "Reset Content" }, { 206, "Partial Content" }, { 207, "Multi-Status" },
        { 208, "Already Reported" }, { 226, "IM Used" }, { 300, "Multiple Choices" }, { 301, "Moved Permanently" },
        { 302, "Found" }, { 303, "See Other" }, { 304, "Not Modified" }, { 305, "Use Proxy" },
        { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" }, { 400, "Bad Request" },
        { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" }, { 404, "Not Found" },
        { 405, "Method Not Allowed" }, { 406, "Not Acceptable" }, { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" }, { 409, "Conflict" }, { 410, "Gone" }, { 411, "Length Required" },
        { 412, "Precondition Failed" }, { 413, "Payload Too Large" }, { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" }, { 416, "Range Not Satisfiable" }, { 417, "Expectation Failed" },
        { 418, "I'm a teapot" }, { 421, "Misdirected Request" }, { 422, "Unprocessable Entity" }, { 423, "Locked" },
        { 424, "Failed Dependency" }, { 425, "Too Early" }, { 426, "Upgrade Required" }, { 428, "Precondition Required" },
        { 429, "Too Many Requests" }, { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" }, { 500, "Internal Server Error" }, { 501, "Not Implemented" },
        { 502, "Bad Gateway" }, { 503, "Service Unavailable" }, { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" }, { 506, "Variant Also Negotiates" }, { 507, "Insufficient Storage" },
        { 508, "Loop Detected" }, { 510, "Not Extended" }, { 511, "Network Authentication Required" },
    };
    for (const auto& [code, phrase] : phrases) {
        if (code == status)
            return std::to_string(status) + " " + phrase;
    }
    return std::to_string(status) + " <unknown status code>";
}

} // namespace qm::platform::updater

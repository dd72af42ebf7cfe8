/*
 * Provides pages with a fetch-style HTTP client over libcurl, answered through five commands that
 * share one HttpState. "fetch" parses the client config, checks its URL against the call's scope
 * and stores it under a new id. "fetch_send" runs that request on a worker thread, one hop at a
 * time, checks each redirect target against the same scope, and resolves with the status, the
 * headers and an id for the body. "fetch_read_body" hands that body out once, and the cancel
 * commands drop a request or a body. A libcurl share gives every request one cookie store:
 * initialize loads it from a jar file and creates it, so it must run before any send, and the Exit
 * run event writes the jar back.
 */
#include "platform/components/http_component.h"

#include "base/text.h"
#include "base/url.h"
#include "platform/access.h"
#include "platform/components/cookie_jar.h"
#include "platform/invoke.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <thread>

namespace qm::platform {

namespace {

// The jar's file name inside the app cache directory, passed to open_cookie_jar.
constexpr std::string_view COOKIE_FILE_NAME = ".cookies";
constexpr int DEFAULT_MAX_REDIRECTIONS = 20;  // what browsers allow a fetch

// call_once makes curl_global_init run a single time across every thread that reaches here, both
// initialize and each worker's run_request. Its result is not checked.
void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// For a non-empty list curl_slist_append returns the same head pointer. reset() with that pointer
// would free the list, so ownership is released first. When the append fails and returns null, the
// list keeps its old lines and this line is dropped.
void append(Slist& list, const std::string& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        // strchr also matches the terminating NUL of its set, so a zero byte would count as
        // allowed; the c == 0 test rules it out. For example "X-Id" passes, while "X Id" and "a:b"
        // fail.
        bool ok = std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == 0)
            return false;
    }
    return true;
}

// What a request is, as `fetch` accepted it; redirects rewrite it hop by hop.
struct RequestSpec {
    std::string method;
    base::Url url;
    HeaderPairs headers = {};
    // nullopt means the request has no body, which differs from an empty one: perform_hop and the
    // GET/HEAD check both test this.
    std::optional<std::vector<uint8_t>> body = {};
    std::optional<long> connect_timeout_ms = {};
    // Zero makes run_request return a redirect answer as-is instead of following it.
    int max_redirections = DEFAULT_MAX_REDIRECTIONS;
    std::shared_ptr<const HttpUrlScope> scope = {};  // of the `fetch` call; redirects must pass it too
};

struct PendingRequest {
    explicit PendingRequest(RequestSpec request) : spec(std::move(request)) {}

    RequestSpec spec;
    // Atomic because on_progress reads it on the worker thread while fetch_cancel and the
    // destructor set it from other threads.
    std::atomic<bool> cancelled = false;
    // Set and read only under HttpState::mutex. It blocks a second send of the same request and
    // tells fetch_cancel whether it may erase the entry.
    bool sent = false;
};

// One answer of the server, the final one or a redirect.
struct Hop {
    long status = 0;
    std::string status_text;
    HeaderPairs headers;
    std::vector<uint8_t> body;
};

struct Worker {
    std::thread thread;
    // The worker sets this flag as its last step; reap_workers joins only threads whose flag is
    // true.
    std::shared_ptr<std::atomic<bool>> done;
};

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. ensure_ascii is false,
// so other characters stay as UTF-8.
std::string json_text(const nlohmann::json& value)
{
    // Header values are bytes from the network: never let them throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Held by shared_ptr in the component and captured by every worker thread, so it outlives the
// component while a send is still running.
struct detail::HttpState {
    HttpSettings settings;

    // One cookie store for every request; libcurl calls these locks from any thread.
    CURLSH* share = nullptr;
    // One mutex per kind of libcurl lock data, indexed by curl_lock_data. The requested access
    // kind is ignored, so every lock is exclusive.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Reaches the shared store outside a request: loads the jar file into it at build,
    // and reads the cookies back out to write the jar at exit.
    std::mutex jar_mutex;
    // An easy handle attached to the share, used only to load cookie lines and list them back;
    // guarded by jar_mutex.
    EasyHandle jar;
    std::optional<std::filesystem::path> write_back;  // the jar file, when it may be replaced

    std::mutex mutex;  // everything below
    // A single counter serves both request ids and body ids, so no number ever names both a
    // request and a body. It starts at 1.
    uint64_t next_id = 1;
    std::map<uint64_t, std::shared_ptr<PendingRequest>> requests;
    std::map<uint64_t, std::vector<uint8_t>> bodies;
    // Entries are never removed. A parse that fails is not cached and runs again on the next call.
    std::map<std::string, std::shared_ptr<const HttpUrlScope>> parsed_scopes;
    std::list<Worker> workers;

    ~HttpState()
    {
        jar.reset();  // a handle goes before the share it uses
        if (share)
            curl_share_cleanup(share);
    }

    // user is the HttpState that initialize registered with CURLSHOPT_USERDATA.
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<HttpState*>(user)->share_locks[data].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user)
    {
        static_cast<HttpState*>(user)->share_locks[data].unlock();
    }

    // The call's scope values in parsed form, parsed once per distinct set of values.
    Result<std::shared_ptr<const HttpUrlScope>> scope_of(const ScopeValues& values)
    {
        // The key is the JSON text of [allow, deny], so calls with equal values in the same order
        // share one parsed scope.
        std::string key = json_text(nlohmann::json::array({values.allow, values.deny}));
        std::lock_guard lock(mutex);
        if (auto found = parsed_scopes.find(key); found != parsed_scopes.end())
            return found->second;
        auto parsed = parse_http_url_scope(context::CommandScope{values.allow, values.deny});
        if (!parsed.ok())
            return parsed.error();
        auto stored = std::make_shared<const HttpUrlScope>(std::move(parsed).value());
        parsed_scopes.emplace(std::move(key), stored);
        return stored;
    }

    uint64_t add_body(std::vector<uint8_t> body)
    {
        std::lock_guard lock(mutex);
        uint64_t id = next_id++;
        bodies.emplace(id, std::move(body));
        return id;
    }

    // Joins the workers that have finished; the others keep running.
    void reap_workers()
    {
        // Finished workers are moved out under the lock and joined only after it is released, so
        // no join ever waits while the mutex is held.
        std::list<Worker> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = workers.begin(); it != workers.end();) {
                // The successor is saved before splice, because splice moves the node into
                // finished and the iterator would then walk that list.
                auto next = std::next(it);
                if (it->done->load())
                    finished.splice(finished.end(), workers, it);
                it = next;
            }
        }
        for (auto& worker : finished)
            worker.thread.join();
    }
};

namespace {

// The scheme check comes first, then the single scope is passed as a span of one element.
Result<void> check_request_url(const std::shared_ptr<const HttpUrlScope>& scope, const base::Url& url)
{
    if (url.scheme() != "http" && url.scheme() != "https")
        return Error("url scheme is not http or https: " + url.href());
    return check_http_url(std::span(&scope, 1), url);
}

// ---- the arguments of the commands ------------------------------------------------

Result<std::vector<uint8_t>> byte_array(const nlohmann::json& value)
{
    // Each element must be a JSON unsigned integer from 0 to 255: [72,105] becomes two bytes,
    // while [256], [-1] and [1.5] are rejected. An empty array gives an empty body.
    if (!value.is_array())
        return Error("\"data\" must be an array of bytes or null");
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number_unsigned() || element.get<uint64_t>() > 255)
            return Error("\"data\" must be an array of bytes or null");
        bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
    }
    return bytes;
}

// Null means no headers. The order of pairs and any duplicate names are kept as the page gave
// them.
Result<HeaderPairs> header_pairs(const nlohmann::json& value)
{
    HeaderPairs headers;
    if (value.is_null())
        return headers;
    if (!value.is_array())
        return Error("\"headers\" must be an array of [name, value] pairs");
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return Error("\"headers\" must be an array of [name, value] pairs");
        const auto& name = pair[0].get_ref<const std::string&>();
        const auto& text = pair[1].get_ref<const std::string&>();
        if (!is_token(name))
            return Error("invalid header name: " + json_text(name));
        // A line break would start a header, or a request, of the page's making.
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Error("invalid value of header " + name);
        // The spaces and tabs around a value are not part of it (as a page's own
        // Headers object takes them off): a value of only spaces is an empty value,
        // which goes as one, where libcurl would drop "Name:  " and with it a
        // header of its own such as Accept.
        headers.emplace_back(name, std::string(base::trim_blanks(text)));
    }
    return headers;
}

// A missing or null member gives nullopt and leaves invalid untouched. Any other non-unsigned
// value sets invalid, which the caller shares between two members.
std::optional<uint64_t> unsigned_member(const nlohmann::json& object, const char* name, bool& invalid)
{
    auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_number_unsigned()) {
        invalid = true;
        return std::nullopt;
    }
    return found->get<uint64_t>();
}

// The method as fetch normalises it: the standard names in any case become upper case.
Result<std::string> request_method(const nlohmann::json& value)
{
    // A missing method means GET. "post" becomes "POST", but a name outside the list keeps its
    // case: "Foo" stays "Foo". The forbidden check ignores case, so "connect" is refused too.
    if (value.is_null())
        return std::string("GET");
    if (!value.is_string() || !is_token(value.get_ref<const std::string&>()))
        return Error("\"method\" must be an HTTP method name");
    std::string method = value.get<std::string>();
    for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
        if (base::equal_ignoring_ascii_case(method, known))
            method = known;
    for (const char* forbidden : {"CONNECT", "TRACE", "TRACK"})
        if (base::equal_ignoring_ascii_case(method, forbidden))
            return Error("method " + method + " is not allowed");
    return method;
}

Result<RequestSpec> parse_client_config(const nlohmann::json& arguments)
{
    // When arguments is not an object this yields end(), which gives the same error as a missing
    // clientConfig.
    auto config = arguments.is_object() ? arguments.find("clientConfig") : arguments.end();
    if (config == arguments.end() || !config->is_object())
        return Error("expected {clientConfig: {method, url, headers, data}}");

    std::string method = QM_TRY(request_method(config->value("method", nlohmann::json())));
    auto url = config->find("url");
    if (url == config->end() || !url->is_string())
        return Error("\"url\" must be a text");
    auto parsed = base::Url::parse(url->get_ref<const std::string&>());
    if (!parsed.ok())
        return Error("invalid url " + json_text(*url) + ": " + parsed.error_message());
    RequestSpec spec{std::move(method), std::move(parsed).value()};

    spec.headers = QM_TRY(header_pairs(config->value("headers", nlohmann::json())));
    if (auto data = config->find("data"); data != config->end() && !data->is_null())
        spec.body = QM_TRY(byte_array(*data));
    // The method was normalised first, so "get" with a body is caught too. An empty "data" array
    // still counts as a body.
    if (spec.body && (spec.method == "GET" || spec.method == "HEAD"))
        return Error("a " + spec.method + " request cannot have a body");

    bool invalid = false;
    auto timeout = unsigned_member(*config, "connectTimeout", invalid);
    auto redirects = unsigned_member(*config, "maxRedirections", invalid);
    if (invalid)
        return Error("\"connectTimeout\" and \"maxRedirections\" must be whole numbers");
    // Values are clamped, not refused: a connectTimeout above LONG_MAX becomes LONG_MAX, and a
    // maxRedirections of 5000 becomes 1000.
    if (timeout)
        spec.connect_timeout_ms = static_cast<long>(std::min<uint64_t>(*timeout, LONG_MAX));
    if (redirects)
        spec.max_redirections = static_cast<int>(std::min<uint64_t>(*redirects, 1000));
    return spec;
}

Result<uint64_t> resource_id(const nlohmann::json& arguments)
{
    auto rid = arguments.is_object() ? arguments.find("rid") : arguments.end();
    if (rid == arguments.end() || !rid->is_number_unsigned())
        return Error("expected {rid: number}");
    return rid->get<uint64_t>();
}

// ---- one exchange with the server -------------------------------------------------

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& hop = *static_cast<Hop*>(user);
    std::string_view line(data, size * count);
    size_t total = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a 1xx, or after a proxy's): only the last one counts.
        hop.headers.clear();
        // "HTTP/1.1 404 Not Found" has its second space at index 12, which gives "Not Found".
        // "HTTP/2 200" has no second space, which gives "".
        size_t code_end = line.find(' ', line.find(' ') + 1);
        hop.status_text = code_end == std::string_view::npos ? "" : std::string(line.substr(code_end + 1));
        return total;
    }
    if (line.empty())
        return total;
    if ((line.front() == ' ' || line.front() == '\t') && !hop.headers.empty()) {
        hop.headers.back().second += " ";  // a folded line continues the value
        hop.headers.back().second += base::trim_blanks(line);
        return total;
    }
    // A line without a colon is ignored.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return total;
    hop.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(base::trim_blanks(line.substr(colon + 1))));
    return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& body = static_cast<Hop*>(user)->body;
    // The whole body is collected in memory, and returning the full count lets the transfer go on.
    body.insert(body.end(), data, data + size * count);
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // user is the request's cancelled flag. A nonzero return makes libcurl abort the transfer.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Names that belong to the transfer itself; libcurl writes them.
bool is_transfer_header(std::string_view name)
{
    // A page's headers with these names are skipped in perform_hop.
    for (const char* owned : {"Host", "Content-Length", "Transfer-Encoding", "Connection"})
        if (base::equal_ignoring_ascii_case(name, owned))
            return true;
    return false;
}

std::string url_without_fragment(base::Url url)
{
    url.set_fragment(std::nullopt);
    return url.href();
}

// Each hop gets a handle of its own: no option of the previous hop can carry over.
Result<Hop> perform_hop(const detail::HttpState& state, const RequestSpec& spec, const std::atomic<bool>& cancelled)
{
    EasyHandle easy(curl_easy_init());
    if (!easy)
        return Error("cannot start a request");
    CURL* handle = easy.get();
    Hop hop;
    // The buffer is zeroed, so error[0] == 0 afterwards means libcurl wrote no message.
    std::array<char, CURL_ERROR_SIZE> error{};
    std::string url = url_without_fragment(spec.url);

    // libcurl keeps these list pointers, and they stay alive until this function returns after
    // curl_easy_perform.
    Slist headers;
    bool has_content_type = false;
    for (const auto& [name, value] : spec.headers) {
        if (is_transfer_header(name))
            continue;
        has_content_type = has_content_type || base::equal_ignoring_ascii_case(name, "Content-Type");
        // "Name;" is how libcurl sends a header with an empty value.
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    append(headers, "Expect:");  // no 100-continue round trip before large bodies
    if (spec.body && !has_content_type)
        append(headers, "Content-Type:");  // libcurl would claim a form otherwise

    Slist connect_to;
    for (const auto& entry : state.settings.connect_to)
        append(connect_to, entry);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // every hop is checked against the scope here
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SHARE, state.share);
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // the cookie engine, over the shared store
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // The headers of a proxy's CONNECT answer are kept out of on_header.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    // This points at the caller's flag, which must stay alive through curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &cancelled);
    if (spec.connect_timeout_ms)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, *spec.connect_timeout_ms);
    if (state.settings.ca_bundle)
        curl_easy_setopt(handle, CURLOPT_CAINFO, state.settings.ca_bundle->c_str());
    if (connect_to)
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());

    // A static empty buffer gives POSTFIELDS a valid pointer when the body is empty, since data()
    // of an empty vector may be null.
    static const char empty_body[] = "";
    // POST, PUT and PATCH always send a body, an empty one of size 0 when the page gave no data.
    bool sends_body = spec.body || spec.method == "POST" || spec.method == "PUT" || spec.method == "PATCH";
    if (spec.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        const auto* bytes = spec.body && !spec.body->empty() ? reinterpret_cast<const char*>(spec.body->data())
                                                             : empty_body;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(spec.body ? spec.body->size() : 0));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    // The options above choose GET, HEAD or POST. Any other method, such as PUT, DELETE or a
    // custom token, replaces the method name on the request line.
    if (spec.method != "GET" && spec.method != "HEAD" && spec.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, spec.method.c_str());

    CURLcode code = curl_easy_perform(handle);
    // Cancellation is checked before the result code, so an aborted transfer is reported as
    // "request cancelled" rather than as libcurl's abort error.
    if (cancelled.load())
        return Error("request cancelled");
    if (code != CURLE_OK)
        return Error("error sending request for url (" + url + "): " +
                     (error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(code))));
    // The status is read only after a successful transfer.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &hop.status);
    return hop;
}

std::optional<std::string> redirect_location(const Hop& hop)
{
    // Only these five statuses redirect, and only when a Location header is present; the first
    // Location wins. Any other status, 300 and 304 included, is a final answer.
    if (hop.status != 301 && hop.status != 302 && hop.status != 303 && hop.status != 307 && hop.status != 308)
        return std::nullopt;
    for (const auto& [name, value] : hop.headers)
        if (base::equal_ignoring_ascii_case(name, "Location"))
            return value;
    return std::nullopt;
}

// The next hop's request, as browsers rewrite it.
void follow(RequestSpec& spec, long status, base::Url target)
{
    // A POST answered with 301 or 302 becomes a GET without a body, and so does a PUT answered
    // with 303. A 307 or 308 keeps the method and the body. HEAD is never rewritten.
    bool to_get = ((status == 301 || status == 302) && spec.method == "POST") ||
                  (status == 303 && spec.method != "GET" && spec.method != "HEAD");
    // Authorization is dropped whenever the origin changes. Headers that describe the body are
    // dropped only when the request turns into a GET.
    bool cross_origin = target.origin() != spec.url.origin();
    std::erase_if(spec.headers, [&](const auto& header) {
        const std::string& name = header.first;
        bool describes_body = base::equal_ignoring_ascii_case(name, "Content-Type") || base::equal_ignoring_ascii_case(name, "Content-Encoding") ||
                              base::equal_ignoring_ascii_case(name, "Content-Language") || base::equal_ignoring_ascii_case(name, "Content-Location");
        return (to_get && describes_body) || (cross_origin && base::equal_ignoring_ascii_case(name, "Authorization"));
    });
    if (to_get) {
        spec.method = "GET";
        spec.body.reset();
    }
    spec.url = std::move(target);
}

struct FinalAnswer {
    Hop hop;
    std::string url;
};

// spec is a copy that follow rewrites hop by hop; the PendingRequest keeps the spec as parsed.
// With max_redirections 2, two redirects are followed, and a third gives "too many redirects (more
// than 2)".
Result<FinalAnswer> run_request(const detail::HttpState& state, RequestSpec spec,
                                const std::atomic<bool>& cancelled)
{
    init_curl_once();
    for (int followed = 0;; ++followed) {
        Hop hop = QM_TRY(perform_hop(state, spec, cancelled));
        auto location = redirect_location(hop);
        if (!location || spec.max_redirections == 0)
            return FinalAnswer{std::move(hop), url_without_fragment(spec.url)};
        if (followed >= spec.max_redirections)
            return Error("too many redirects (more than " + std::to_string(spec.max_redirections) + ")");
        auto target = base::Url::parse(*location, &spec.url);
        if (!target.ok())
            return Error("invalid redirect location " + json_text(*location) + ": " + target.error_message());
        // Every redirect target must pass the same http/https check and scope as the first URL.
        QM_TRY_VOID(check_request_url(spec.scope, *target));
        follow(spec, hop.status, std::move(target).value());
    }
}

// {1,20,255} gives "[1,20,255]". The reserve of four characters per byte covers three digits and a
// comma.
std::string bytes_json(const std::vector<uint8_t>& bytes)
{
    std::string text;
    text.reserve(bytes.size() * 4 + 2);
    text += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            text += ',';
        text += std::to_string(bytes[i]);
    }
    text += ']';
    return text;
}

} // namespace

HttpComponent::HttpComponent() : HttpComponent(HttpSettings{}) {}

// No libcurl work happens here; the share and the jar come from initialize.
HttpComponent::HttpComponent(HttpSettings settings) : m_state(std::make_shared<detail::HttpState>())
{
    m_state->settings = std::move(settings);
}

// Every stored request is marked cancelled so that running workers abort at their next progress
// call. Workers lock the mutex to erase their request, so they are joined only after it is
// released.
HttpComponent::~HttpComponent()
{
    std::list<Worker> workers;
    {
        std::lock_guard lock(m_state->mutex);
        for (auto& [id, request] : m_state->requests)
            request->cancelled = true;
        workers.swap(m_state->workers);
    }
    for (auto& worker : workers) {
        // A worker may hold the last reference to whatever owns this component.
        if (worker.thread.get_id() == std::this_thread::get_id())
            worker.thread.detach();
        else
            worker.thread.join();
    }
}

Result<void> HttpComponent::initialize(AppHandle& app)
{
    // A jar that cannot be had on disk keeps the cookies in memory: the caches are
    // disposable, and the shell starts without them.
    CookieJar file = open_cookie_jar(app.app_cache_dir(), COOKIE_FILE_NAME);
    // A jar problem is only reported; the cookies then live in memory for this run.
    if (file.problem)
        report_cookies_in_memory(*file.problem);

    init_curl_once();
    detail::HttpState& state = *m_state;
    state.share = curl_share_init();
    EasyHandle jar(curl_easy_init());
    if (!state.share || !jar)
        return Error("failed to create the cookie jar: out of memory");
    // The callbacks receive &state; the state sits behind m_state's shared_ptr, so its address
    // does not change.
    curl_share_setopt(state.share, CURLSHOPT_LOCKFUNC, &detail::HttpState::lock_share);
    curl_share_setopt(state.share, CURLSHOPT_UNLOCKFUNC, &detail::HttpState::unlock_share);
    curl_share_setopt(state.share, CURLSHOPT_USERDATA, &state);
    curl_share_setopt(state.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);

    curl_easy_setopt(jar.get(), CURLOPT_SHARE, state.share);
    // Line by line rather than by libcurl's own reading of the file, which also drops
    // the line after one with a NUL byte.
    for (const auto& cookie : file.cookies)
        curl_easy_setopt(jar.get(), CURLOPT_COOKIELIST, cookie.c_str());
    // No CURLOPT_COOKIEJAR: libcurl would cut the jar before writing it, and put what
    // it managed to write in its place after a failed write. The jar is saved here.
    std::lock_guard lock(state.jar_mutex);
    state.jar = std::move(jar);
    state.write_back = std::move(file.write_back);
    return success();
}

namespace {

// The cookies of the shared store, in libcurl's Netscape fields.
Result<std::vector<std::string>> stored_cookies(CURL* jar)
{
    // The returned list belongs to the caller; Slist frees it on every return path.
    curl_slist* list = nullptr;
    if (CURLcode code = curl_easy_getinfo(jar, CURLINFO_COOKIELIST, &list); code != CURLE_OK)
        return Error(curl_easy_strerror(code));
    Slist owned(list);
    std::vector<std::string> cookies;
    for (curl_slist* item = list; item; item = item->next)
        cookies.emplace_back(item->data);
    return cookies;
}

// Nothing happens if initialize did not finish or the jar was already saved. A failure either to
// list the cookies or to write the file is reported, and write_back is cleared either way.
void save_jar(detail::HttpState& state)
{
    std::lock_guard lock(state.jar_mutex);
    if (!state.jar || !state.write_back)
        return;
    auto cookies = stored_cookies(state.jar.get());
    auto saved = cookies ? save_cookie_jar(*state.write_back, *cookies)
                         : Result<void>(Error("http cookie jar: cannot write \"" + state.write_back->string() +
                                              "\": cannot read the run's cookies: " + cookies.error_message()));
    if (!saved)
        report_jar_not_saved(saved.error());
    state.write_back.reset();  // once per run
}

} // namespace

void HttpComponent::on_run_event(AppHandle&, const RunEvent& event)
{
    // Only the Exit event saves the jar; every other run event is ignored.
    if (event.kind == RunEvent::Kind::Exit)
        save_jar(*m_state);
}

namespace {

// Only validates and records the request; nothing is sent yet. The scope comes from the call's
// scope values and stays with the spec for later redirect checks. The call resolves with the new
// id as text.
void fetch(detail::HttpState& state, Invoke& call)
{
    auto spec = parse_client_config(call.arguments);
    if (!spec.ok())
        return call.responder.reject("fetch: " + spec.error_message());
    auto scope = state.scope_of(call.scopes);
    if (!scope.ok())
        return call.responder.reject(scope.error_message());
    spec->scope = std::move(scope).value();
    if (auto allowed = check_request_url(spec->scope, spec->url); !allowed.ok())
        return call.responder.reject(allowed.error_message());

    auto request = std::make_shared<PendingRequest>(std::move(spec).value());
    uint64_t id;
    {
        std::lock_guard lock(state.mutex);
        id = state.next_id++;
        state.requests.emplace(id, std::move(request));
    }
    call.responder.resolve(std::to_string(id));
}

void fetch_send(const std::shared_ptr<detail::HttpState>& state, Invoke& call)
{
    // Sending is refused until initialize has created the share. Finished workers are reaped
    // first.
    auto id = resource_id(call.arguments);
    if (!id.ok())
        return call.responder.reject("fetch_send: " + id.error_message());
    if (!state->share)
        return call.responder.reject("fetch_send: the component is not initialised");
    state->reap_workers();

    // The lock is held until the Worker is recorded, so the worker's own erase of its request
    // waits until then.
    std::lock_guard lock(state->mutex);
    auto found = state->requests.find(*id);
    // An unknown id, or one that was already sent, is rejected.
    if (found == state->requests.end() || found->second->sent)
        return call.responder.reject("fetch_send: no request waiting to be sent under id " + std::to_string(*id));
    std::shared_ptr<PendingRequest> request = found->second;
    request->sent = true;

    auto done = std::make_shared<std::atomic<bool>>(false);
    Responder responder = call.responder;
    uint64_t request_id = *id;
    // The lambda captures the shared_ptrs by value, so the state and the request outlive this call
    // and the component.
    std::thread thread([state, request, responder, done, request_id]() mutable {
        auto answer = run_request(*state, request->spec, request->cancelled);
        {
            std::lock_guard lock(state->mutex);
            // The request is erased on success and on failure alike, so a later fetch_cancel of
            // its id does nothing.
            state->requests.erase(request_id);
        }
        if (!answer.ok()) {
            responder.reject(answer.error_message());
        } else {
            Hop& hop = answer->hop;
            // The head carries the status, the status text, the final URL without its fragment,
            // the body's rid and the headers as [name, value] pairs in arrival order.
            uint64_t body_id = state->add_body(std::move(hop.body));
            nlohmann::json head = {{"status", hop.status}, {"statusText", hop.status_text},
                                   {"url", answer->url}, {"rid", body_id}};
            head["headers"] = nlohmann::json::array();
            for (auto& [name, value] : hop.headers)
                head["headers"].push_back({name, value});
            responder.resolve(json_text(head));
        }
        // The flag is set last, after the responder has answered, so a reaped thread has nothing
        // left to do but return.
        done->store(true);
    });
    state->workers.push_back(Worker{std::move(thread), std::move(done)});
}

// A body can be read once: it is moved out and erased, so a second read of the same rid is
// rejected. It is sent as a JSON array of numbers.
void fetch_read_body(detail::HttpState& state, Invoke& call)
{
    auto id = resource_id(call.arguments);
    if (!id.ok())
        return call.responder.reject("fetch_read_body: " + id.error_message());
    std::vector<uint8_t> body;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.bodies.find(*id);
        if (found == state.bodies.end())
            return call.responder.reject("fetch_read_body: no body under id " + std::to_string(*id));
        body = std::move(found->second);
        state.bodies.erase(found);
    }
    call.responder.resolve(bytes_json(body));
}

// An unknown id still resolves with null. A request not yet sent is erased here; a sent one stays
// until its worker erases it.
void fetch_cancel(detail::HttpState& state, Invoke& call)
{
    auto id = resource_id(call.arguments);
    if (!id.ok())
        return call.responder.reject("fetch_cancel: " + id.error_message());
    {
        std::lock_guard lock(state.mutex);
        if (auto found = state.requests.find(*id); found != state.requests.end()) {
            found->second->cancelled = true;  // a running send notices at its next progress call
            if (!found->second->sent)
                state.requests.erase(found);
        }
    }
    call.responder.resolve("null");
}

// Erasing an unknown rid does nothing; the call always resolves with null.
void fetch_cancel_body(detail::HttpState& state, Invoke& call)
{
    auto id = resource_id(call.arguments);
    if (!id.ok())
        return call.responder.reject("fetch_cancel_body: " + id.error_message());
    {
        std::lock_guard lock(state.mutex);
        state.bodies.erase(*id);
    }
    call.responder.resolve("null");
}

} // namespace

// fetch_send receives the shared_ptr because its worker keeps the state alive; the other commands
// get a reference. Any other command returns false.
bool HttpComponent::invoke(std::string_view command, Invoke& call)
{
    if (command == "fetch")
        fetch(*m_state, call);
    else if (command == "fetch_send")
        fetch_send(m_state, call);
    else if (command == "fetch_read_body")
        fetch_read_body(*m_state, call);
    else if (command == "fetch_cancel")
        fetch_cancel(*m_state, call);
    else if (command == "fetch_cancel_body")
        fetch_cancel_body(*m_state, call);
    else
        return false;
    return true;
}

} // namespace qm::platform

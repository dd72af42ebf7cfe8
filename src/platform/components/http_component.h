#pragma once
// Page-facing HTTP fetch, limited by the URL scopes of the admitted grants. Keeps
// its cookie jar ".cookies" in the per-user caches folder.
//
// Commands ("plugin:http|<command>"), each answering JSON:
//
//   fetch {clientConfig: {method, url, headers: [[name, value], ...],
//                         data: [byte, ...] | null,
//                         connectTimeout?: milliseconds, maxRedirections?: count}}
//       -> request id (number). Nothing is sent yet. The URL must be http or https
//          and pass the call's URL scopes (a deny pattern wins; else an allow
//          pattern must match), or the call fails with
//          "url not allowed on the configured scope: <url>".
//   fetch_send {rid: request id}
//       -> {status, statusText, headers: [[name, value], ...], url, rid: body id}
//          Runs on a worker thread. Redirects are followed here (at most
//          maxRedirections, 20 when absent; 0 answers the redirect itself), and
//          every redirect target must pass the scopes of the `fetch` call.
//   fetch_read_body {rid: body id}
//       -> the whole body as a JSON array of byte values; the body id is spent.
//   fetch_cancel {rid: request id}    -> null; a running send fails with "request cancelled"
//   fetch_cancel_body {rid: body id}  -> null; the body is dropped unread
//
// Cookies live in one jar for all requests, loaded from ".cookies" when the
// application is built and written back at exit, all but the session cookies, which
// end with the process. When the jar cannot be had on disk
// (cookie_jar.h) the cookies are kept in memory for the run, said once on standard
// error; the component works all the same.

#include "platform/component.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

namespace detail {
struct HttpState;
}

struct HttpSettings {
    // A CA bundle (PEM) to trust instead of the system's; none in the product.
    std::optional<std::filesystem::path> ca_bundle;
    // libcurl connect-to entries ("host:port:address:port", empty host or port
    // for any) that send connections elsewhere without changing the request's
    // URL; tests route every host to their local server. Empty in the product.
    std::vector<std::string> connect_to;
};

class HttpComponent final : public Component {
public:
    HttpComponent();
    explicit HttpComponent(HttpSettings settings);
    ~HttpComponent() override;

    std::string_view name() const override { return "http"; }
    Result<void> initialize(AppHandle& app) override;  // makes the caches folder, opens the jar
    void on_run_event(AppHandle& app, const RunEvent& event) override;  // saves the jar at exit
    bool invoke(std::string_view command, Invoke& call) override;

private:
    std::shared_ptr<detail::HttpState> m_state;  // shared with the send workers
};

} // namespace qm::platform

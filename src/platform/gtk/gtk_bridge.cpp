// The command bridge's two ways in. The page object's calls come through a relay in
// a script world of the shell's own: the page's scripts share the DOM with it but
// cannot reach its code, its message handler or its view of `location`, so the
// origin it reports is the engine's. Calls made without the page object (from any
// frame) come by fetch to the bridge's scheme, whose Origin header the engine sets.
// Both park the call until the core answers.
//
// The relay is set up on a document's first call, not at document start: a script
// world made for every page would cost the start of every page. The page object asks
// for it with a request to the scheme, which the engine attributes to its web view;
// the shell then runs the relay in that view's top document with a random token
// that stands for the window. A script message does not say which web view sent it
// (and the windows a page opens share its content manager), the token does.

#include "platform/gtk/gtk_internal.h"

#include <libsoup/soup.h>
#include <sodium.h>

namespace qm::platform::gtk {

namespace {

constexpr const char* RELAY_WORLD = "qm-bridge";
constexpr const char* RELAY_HANDLER = "bridge";

// Runs in the relay's world of a top document. It takes only the call events of its
// own document's window; a frame of another origin cannot dispatch events there. The
// origin is read on every call; a document whose `self.origin` differs from its
// location's origin (one made opaque by a sandbox, an about:blank page that inherited
// its opener's) is reported as "null", which no grant serves. Once per document: a
// later request keeps the first relay and its token.
std::string relay_script(const std::string& token)
{
    auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
    return R"JS((function () {
  "use strict";
  if (window.qmRelay) return;
  var relay = window.qmRelay = { token: )JS" + quoted(token) + R"JS( };
  var handler = window.webkit.messageHandlers.)JS" + std::string(RELAY_HANDLER) + R"JS(;
  var replyEvent = )JS" + quoted(BRIDGE_REPLY_EVENT) + R"JS(;
  window.addEventListener()JS" + quoted(BRIDGE_CALL_EVENT) + R"JS(, function (event) {
    var call = event.detail;
    if (typeof call !== "string") return;
    var cut = call.indexOf("\n");
    if (cut < 0) return;
    var id = call.slice(0, cut);
    handler.postMessage(relay.token + "\n" + location.origin + "\n" + self.origin + "\n" + call.slice(cut + 1)).then(
      function (answer) {
        if (typeof answer === "string")
          window.dispatchEvent(new CustomEvent(replyEvent, { detail: id + "\n" + answer }));
      }, function () {});
  }, true);
})();
)JS";
}

std::string random_token()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

struct RelayedCall {
    std::string token;
    std::string origin;
    std::string command;
    std::string invoke_key;
    std::string body;
};

// "<token>\n<location origin>\n<self origin>\n<percent-encoded command>\n<key>\n<body>"
std::optional<RelayedCall> parse_relayed_call(std::string_view text)
{
    std::string_view fields[5];
    for (auto& field : fields) {
        size_t cut = text.find('\n');
        if (cut == std::string_view::npos)
            return std::nullopt;
        field = text.substr(0, cut);
        text.remove_prefix(cut + 1);
    }
    auto [token, location_origin, self_origin, command, key] = fields;
    bool agreed = location_origin == self_origin && !location_origin.empty() && location_origin != "null";
    return RelayedCall { std::string(token), agreed ? std::string(location_origin) : "null", percent_decoded(command),
                         std::string(key), std::string(text) };
}

gboolean on_relayed_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    if (GtkBackend* backend = attached_backend())
        backend->handle_relayed_call(message, reply);
    return TRUE;  // answered now, later, or never (see ReplyRef)
}

std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[16384];
    while (true) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr) || read == 0)
            break;
        body.append(buffer, read);
        if (read < sizeof buffer)
            break;
    }
    g_object_unref(stream);
    return body;
}

std::string header_value(SoupMessageHeaders* headers, const char* name)
{
    if (!headers)
        return {};
    const char* value = soup_message_headers_get_one(headers, name);
    return value ? value : "";
}

// The relay's message handler, once per content manager.
void register_relay_handler(WebKitUserContentManager* manager)
{
    constexpr const char* REGISTERED = "qm-relay-handler";
    if (g_object_get_data(G_OBJECT(manager), REGISTERED))
        return;
    g_object_set_data(G_OBJECT(manager), REGISTERED, GINT_TO_POINTER(1));
    std::string signal = std::string("script-message-with-reply-received::") + RELAY_HANDLER;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_relayed_call), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, RELAY_HANDLER, RELAY_WORLD);
}

void on_relay_ready(GObject* view, GAsyncResult* result, gpointer data)
{
    GRef<WebKitURISchemeRequest> request(static_cast<WebKitURISchemeRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value)
        g_object_unref(value);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request.get());
    std::string origin = header_value(headers, "Origin");
    if (error) {
        finish_response(request.get(), 503, "text/plain", origin, "the bridge's relay could not be set up");
        g_error_free(error);
        return;
    }
    finish_response(request.get(), 204, {}, origin, {});
}

} // namespace

void GtkBackend::set_up_relay(WebKitURISchemeRequest* request, WindowState& state)
{
    std::string token = random_token();
    m_relay_tokens.emplace(token, state.label);
    register_relay_handler(webkit_web_view_get_user_content_manager(state.view));
    std::string script = relay_script(token);
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, RELAY_WORLD, nullptr, nullptr, on_relay_ready,
                                        g_object_ref(request));
}

void GtkBackend::handle_relayed_call(JSCValue* message, WebKitScriptMessageReply* reply)
{
    if (!jsc_value_is_string(message))
        return;
    char* text = jsc_value_to_string(message);
    auto relayed = parse_relayed_call(text ? text : "");
    g_free(text);
    if (!relayed)
        return;
    // A token the shell never took is nobody's: the call is left unanswered.
    auto introduced = m_relay_tokens.find(relayed->token);
    if (introduced == m_relay_tokens.end() || !find(introduced->second))
        return;
    const std::string& label = introduced->second;
    IpcRequest call { label, label, std::move(relayed->command), relayed->origin, std::move(relayed->invoke_key),
                      std::move(relayed->body) };
    ParkedRequest parked { nullptr, ReplyRef(webkit_script_message_reply_ref(reply)),
                           take_ref(jsc_value_get_context(message)), label, std::move(relayed->origin) };
    submit_call(std::move(call), std::move(parked));
}

void GtkBackend::handle_ipc_request(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The engine sets Origin on every cross-origin and every POST request; a page
    // cannot set it itself (a forbidden header name for fetch).
    std::string origin = header_value(headers, "Origin");
    std::string method = webkit_uri_scheme_request_get_http_method(request)
                             ? webkit_uri_scheme_request_get_http_method(request)
                             : "";

    if (method == "OPTIONS") {
        // The CORS preflight of a page of another origin. It carries no call; the
        // access check happens on the call itself.
        GBytes* empty = g_bytes_new(nullptr, 0);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(empty);
        g_bytes_unref(empty);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 204, nullptr);
        SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(out, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
        soup_message_headers_append(out, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(out, "Access-Control-Allow-Headers", "Content-Type, Qm-Invoke-Key, Qm-Relay");
        soup_message_headers_append(out, "Access-Control-Max-Age", "600");
        soup_message_headers_append(out, "Vary", "Origin");
        webkit_uri_scheme_response_set_http_headers(response, out);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        return;
    }

    auto state = find(webkit_uri_scheme_request_get_web_view(request));
    if (!state || method != "POST") {
        finish_response(request, 405, "text/plain", origin, "the bridge takes POST requests from windows");
        return;
    }

    if (!header_value(headers, std::string(BRIDGE_RELAY_HEADER).c_str()).empty()) {
        set_up_relay(request, *state);
        return;
    }

    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);

    IpcRequest call;
    call.window_label = state->label;
    call.webview_label = state->label;
    call.command = percent_decoded(path);
    call.origin = origin;
    call.invoke_key = header_value(headers, "Qm-Invoke-Key");
    call.body = read_body(request);

    submit_call(std::move(call), ParkedRequest { take_ref(request), nullptr, nullptr, state->label, origin });
}

void GtkBackend::submit_call(IpcRequest call, ParkedRequest parked)
{
    // Numbered for the process, so that a late answer never finds another backend's call.
    static uint64_t next_request_id = 1;
    uint64_t id = next_request_id++;
    m_parked.emplace(id, std::move(parked));

    // The answer may come from any thread (a component's worker); it is finished on
    // the main thread, and only while this backend still holds the call.
    m_host->ipc_request(std::move(call), [this, id, tasks = m_tasks](IpcResponse response) {
        if (!response.answered)
            return;
        if (g_main_context_is_owner(g_main_context_default())) {
            if (attached_backend() == this)
                answer_ipc(id, response);
            return;
        }
        push_task(tasks, [this, id, response = std::move(response)] {
            if (attached_backend() == this)
                answer_ipc(id, response);
        });
    });
}

void GtkBackend::answer_ipc(uint64_t id, const IpcResponse& response)
{
    auto it = m_parked.find(id);
    if (it == m_parked.end())
        return;
    ParkedRequest parked = std::move(it->second);
    m_parked.erase(it);
    if (parked.reply) {
        std::string answer = (response.ok ? "1" : "0") + response.body;
        GRef<JSCValue> value = adopt_ref(jsc_value_new_string(parked.script_context.get(), answer.c_str()));
        webkit_script_message_reply_return_value(parked.reply.get(), value.get());
    } else if (response.ok) {
        finish_response(parked.request.get(), 200, "application/json", parked.origin, response.body);
    } else {
        finish_response(parked.request.get(), 400, "text/plain", parked.origin, response.body);
    }
}

void GtkBackend::drop_parked_requests(const std::string& label)
{
    std::erase_if(m_relay_tokens, [&](const auto& entry) { return entry.second == label; });
    for (auto it = m_parked.begin(); it != m_parked.end();) {
        if (it->second.label == label)
            it = m_parked.erase(it);
        else
            ++it;
    }
}

} // namespace qm::platform::gtk

// The command bridge's two ways in, both parked until the core answers. The page
// object's calls come as script messages within a session; calls made without it
// (from any frame) come by fetch to the bridge's scheme. A call the core drops is
// let go at once, so that a page flooding the bridge costs nothing that stays.
//
// A script message says neither which web view sent it (the windows a page opens
// share its content manager) nor from which frame, and any frame can post one. So
// a document first opens a session with a request to the scheme: the engine
// attributes that request to its web view and sets its Origin header, and the
// random session name the answer carries stands for both. A frame can only open a
// session for its own origin, and only the document that asked can read the name.

#include "platform/gtk/gtk_internal.h"

#include <libsoup/soup.h>
#include <sodium.h>

namespace qm::platform::gtk {

namespace {

std::string random_session_name()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

struct SessionCall {
    std::string session;
    std::string command;
    std::string invoke_key;
    std::string body;
};

// "<session>\n<percent-encoded command>\n<invoke key>\n<JSON arguments>"
std::optional<SessionCall> parse_session_call(std::string_view text)
{
    std::string_view fields[3];
    for (auto& field : fields) {
        size_t cut = text.find('\n');
        if (cut == std::string_view::npos)
            return std::nullopt;
        field = text.substr(0, cut);
        text.remove_prefix(cut + 1);
    }
    return SessionCall { std::string(fields[0]), percent_decoded(fields[1]), std::string(fields[2]), std::string(text) };
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    if (GtkBackend* backend = attached_backend())
        backend->handle_bridge_message(message, reply);
    return TRUE;  // answered now or later; let go unanswered when dropped (see ReplyRef)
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

} // namespace

void install_bridge_handler(WebKitUserContentManager* manager)
{
    std::string name(BRIDGE_MESSAGE_HANDLER);
    g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_bridge_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
}

void GtkBackend::handle_bridge_message(JSCValue* message, WebKitScriptMessageReply* reply)
{
    if (!jsc_value_is_string(message))
        return;
    char* text = jsc_value_to_string(message);
    std::optional<SessionCall> parsed = parse_session_call(text ? text : "");
    g_free(text);
    if (!parsed)
        return;
    // A session the shell never opened is nobody's: the call is left unanswered.
    auto session = m_sessions.find(parsed->session);
    if (session == m_sessions.end() || !find(session->second.label))
        return;
    const BridgeSession& opened = session->second;
    IpcRequest call { opened.label, opened.label, std::move(parsed->command), opened.origin,
                      std::move(parsed->invoke_key), std::move(parsed->body) };
    ParkedRequest parked { nullptr, ReplyRef(webkit_script_message_reply_ref(reply)),
                           take_ref(jsc_value_get_context(message)), opened.label, opened.origin };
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
        std::string allowed = "Content-Type, " + std::string(INVOKE_KEY_HEADER) + ", " + std::string(BRIDGE_SESSION_HEADER);
        soup_message_headers_append(out, "Access-Control-Allow-Headers", allowed.c_str());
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

    // The session of this window and the origin the engine set; only the documents
    // of that origin can read its name.
    if (!header_value(headers, std::string(BRIDGE_SESSION_HEADER).c_str()).empty()) {
        finish_response(request, 200, "text/plain", origin, session_for(state->label, origin));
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
    call.invoke_key = header_value(headers, std::string(INVOKE_KEY_HEADER).c_str());
    call.body = read_body(request);

    submit_call(std::move(call), ParkedRequest { take_ref(request), nullptr, nullptr, state->label, origin });
}

std::string GtkBackend::session_for(const std::string& label, const std::string& origin)
{
    // One per window and origin: a name stands for nothing more than that pair, so
    // documents of one origin may share it, and asking again and again keeps no more.
    for (const auto& [name, session] : m_sessions)
        if (session.label == label && session.origin == origin)
            return name;
    std::string name = random_session_name();
    m_sessions.emplace(name, BridgeSession { label, origin });
    return name;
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
    if (!response.answered) {
        // Dropped. A script message's reply let go unanswered gives the page
        // undefined; a scheme request ends as a network error.
        if (parked.request)
            finish_unreachable(parked.request.get());
        return;
    }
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

void GtkBackend::forget_bridge_calls(const std::string& label)
{
    std::erase_if(m_sessions, [&](const auto& entry) { return entry.second.label == label; });
    for (auto it = m_parked.begin(); it != m_parked.end();) {
        if (it->second.label == label)
            it = m_parked.erase(it);
        else
            ++it;
    }
}

} // namespace qm::platform::gtk

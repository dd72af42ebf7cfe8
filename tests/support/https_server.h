#pragma once
// A small HTTPS/1.1 server for tests: listens on 127.0.0.1 on an ephemeral
// port with a self-signed certificate made when it starts, answers each path
// with a canned response and records every request it receives.
//
//     qm::test::HttpsServer server;              // listening when constructed
//     server.route("/latest.json", {.status = 200, .body = R"({"version":"1.5.0"})"});
//     std::string url = server.url("/latest.json");   // "https://127.0.0.1:<port>/latest.json"
//     ... run the client, with certificate checks lifted or server.certificate_pem() trusted ...
//     auto requests = server.requests();
//
// Each connection carries one request and is closed after the answer (announced by
// "Connection: close" unless the route's headers name a Connection of their own, as a
// redirect that the client should read to its end does). Paths without a route are
// answered 404. Clients must accept the self-signed certificate (it names 127.0.0.1
// and localhost).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds answers back until the test opens it: a page stays on its way for exactly as
// long as the test needs, however slow the machine. Once open it stays open; a
// server that stops opens the gates of its routes, so nothing waits past the test.
class ResponseGate {
public:
    void open();
    void wait_open() const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_opened;
    bool m_open = false;
};

enum class BodyLength {
    Announced,   // Content-Length: the body's and the filler's size, unless the headers give one
    Unannounced, // no Content-Length: the body ends when the server closes the connection
};

// A slow link that never falls silent for long: the answer, head and body, goes out
// `bytes` at a time with `every` between the pieces.
struct Trickle {
    size_t bytes = 1;
    std::chrono::milliseconds every { 0 };
};

struct CannedResponse {
    int status = 200;
    HeaderList headers = {}; // a Content-Length given here replaces the computed one
    std::string body = {};
    std::chrono::milliseconds delay { 0 }; // waited before answering
    // Zero bytes sent after `body`, made while they are sent: a body of any size
    // costs the test no memory.
    uint64_t filler_bytes = 0;
    BodyLength length = BodyLength::Announced;
    // Sends the headers and this many bytes of the body, then nothing more; the
    // connection stays open until the client hangs up or the server stops.
    std::optional<uint64_t> stall_after = std::nullopt;
    std::optional<Trickle> trickle = std::nullopt;
    std::shared_ptr<ResponseGate> held_until = {}; // when set, the answer waits for the gate to open
};

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path and query, still percent-encoded
    HeaderList headers;

    // The first value of a header, matched without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpsServerOptions {
    uint16_t port = 0;                   // 0: an ephemeral one
    std::vector<std::string> host_names; // named by the certificate besides 127.0.0.1 and localhost
};

class HttpsServer {
public:
    HttpsServer(); // aborts the test program when the server cannot start
    explicit HttpsServer(const HttpsServerOptions& options);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    uint16_t port() const;
    std::string url(std::string_view path_and_query) const;
    const std::string& certificate_pem() const;

    // Routes match the request target exactly, or else its path without the
    // query. A later route for the same text replaces the earlier one.
    void route(std::string path, CannedResponse response);
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // Called on the server's thread for every connection it accepts, before the TLS
    // handshake: the moment a client has connected and is setting TLS up.
    void on_accept(std::function<void()> hook);

    // Waits until every connection accepted so far is answered and closed, so that no
    // server thread is in the middle of anything (a lock held in TLS) when a test forks.
    void wait_for_connections();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A TCP port on 127.0.0.1 on which nothing listens (bound, then closed), for
// "unreachable server" cases.
uint16_t closed_local_port();

} // namespace qm::test

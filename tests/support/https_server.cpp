/*
 * Runs a TLS test server on the loopback address. The constructor makes a self-signed key and
 * certificate, binds a listening socket and starts an acceptor thread, which gives each accepted
 * connection its own thread. That thread reads one request head, records it, picks a canned answer
 * by target and writes it out. One mutex in State guards the routes, gates, recorded requests,
 * accept hook and thread list. A pipe written once by the destructor wakes the acceptor, paused
 * trickles and stalled connections; before that the destructor opens every gate so held answers
 * can finish.
 */
#include "support/https_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace qm::test {

namespace {

// Prints the reason and OpenSSL's queued errors, then aborts, because a test cannot go on without
// its server.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "test HTTPS server: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::abort();
}

bool iequals(std::string_view a, std::string_view b)
{
    // Lengths are compared first; characters go through unsigned char because std::tolower is
    // undefined for negative values, so "content-length" equals "Content-Length".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other status keeps a well-formed status line, e.g. 418 gives "HTTP/1.1 418 Canned".
    default: return "Canned";
    }
}

// A P-256 key and a one-day certificate for 127.0.0.1, localhost and `host_names`,
// signed by itself.
std::pair<EVP_PKEY*, X509*> make_certificate(const std::vector<std::string>& host_names)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("cannot make a key");
    X509* cert = X509_new();
    // The value 2 means X.509 v3, which the subject-alternative-name extension below needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago, so a client clock slightly behind still accepts it, until a day from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, and the signature below made with the certificate's own key, makes
    // it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& host : host_names)
        names += ",DNS:" + host;
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
    if (!san || !X509_add_ext(cert, san, -1))
        fail("cannot add the subject alternative name");
    X509_EXTENSION_free(san);
    if (!X509_sign(cert, key, EVP_sha256()))
        fail("cannot sign the certificate");
    // The caller owns both objects and must free them.
    return { key, cert };
}

std::string to_pem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied into the string before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(size));
    BIO_free(bio);
    return pem;
}

// Writes the answer to the connection: at once, or piece by piece when it trickles.
class Sender {
public:
    Sender(SSL* ssl, std::optional<Trickle> trickle, int wake) : m_ssl(ssl), m_trickle(trickle), m_wake(wake) {}

    bool write(std::string_view data)
    {
        // A trickle sends at least one byte per piece, so bytes = 0 acts as 1; otherwise each
        // SSL_write carries up to 1 MiB.
        const size_t piece = m_trickle ? std::max<size_t>(m_trickle->bytes, 1) : size_t(1) << 20;
        while (!data.empty()) {
            // m_sent_any lasts across write calls, so there is no pause before the first piece of
            // the answer, but there is one between the head and the body.
            if (m_trickle && m_sent_any && !pause())
                return false;
            int n = SSL_write(m_ssl, data.data(), int(std::min(data.size(), piece)));
            if (n <= 0)
                return false;
            data.remove_prefix(size_t(n));
            m_sent_any = true;
        }
        return true;
    }

    // The body of `response`, then its filler, up to `count` bytes in all.
    bool write_body(const CannedResponse& response, uint64_t count)
    {
        // A body of 10 bytes with count 4 sends 4 bytes and no filler; with count 15 it sends all
        // 10 bytes, then 5 zeros.
        std::string_view body = std::string_view(response.body).substr(0, size_t(std::min<uint64_t>(count, response.body.size())));
        if (!write(body))
            return false;
        // One read-only megabyte of zeros is shared by every thread, and filler goes out in slices
        // of it, so memory stays fixed whatever filler_bytes is.
        static const std::string zeros(1 << 20, '\0');
        for (uint64_t left = count - body.size(); left > 0;) {
            size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
            if (!write(std::string_view(zeros).substr(0, n)))
                return false;
            left -= n;
        }
        return true;
    }

private:
    // Between two pieces; false when the server stops meanwhile.
    bool pause() const
    {
        pollfd wake = { m_wake, POLLIN, 0 };
        // Only a full timeout (0) lets the next piece go; a readable wake pipe or a poll error
        // abandons the answer. With every = 0 the poll returns at once.
        return poll(&wake, 1, int(m_trickle->every.count())) == 0;
    }

    SSL* m_ssl;
    std::optional<Trickle> m_trickle;
    int m_wake;
    bool m_sent_any = false;
};

// Until the client closes its end of the connection, or `wake` says the server stops.
void wait_for_hangup(int fd, int wake)
{
    pollfd fds[2] = { { fd, POLLIN, 0 }, { wake, POLLIN, 0 } };
    // Any readiness ends the wait: data, end of stream or an error on the client socket, or the
    // wake pipe. Only a failing poll is retried.
    while (poll(fds, 2, -1) < 0) {
    }
}

std::optional<RecordedRequest> parse_request(std::string_view head)
{
    RecordedRequest request;
    // The method is what comes before the first space and the target what lies between the first
    // and last spaces, so "GET /a b HTTP/1.1" gives target "/a b"; the version is not kept.
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // Fewer than two separate spaces leaves no target, and serve then closes the connection
    // without an answer.
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return std::nullopt;
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = head.size();
        std::string_view header = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = header.find(':');
        // A line without a colon is skipped. Names keep their case, and values lose only their
        // leading spaces and tabs.
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    return request;
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // Headers are scanned in the order received, so the first match wins.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

struct HttpsServer::State {
    int listen_fd = -1;
    // Written once when the server stops and never read, so that every thread
    // polling it (the acceptor, connections held open) sees it.
    int wake_pipe[2] = { -1, -1 };
    uint16_t port = 0;
    SSL_CTX* ssl_ctx = nullptr;
    std::string certificate_pem;
    std::thread acceptor;
    // Appended by the acceptor under the mutex, taken away by wait_for_connections and joined by
    // the destructor.
    std::vector<std::thread> connections;

    mutable std::mutex mutex;
    std::map<std::string, CannedResponse> routes;
    std::vector<std::shared_ptr<ResponseGate>> gates; // of every route given, replaced ones too
    std::vector<RecordedRequest> requests;
    std::function<void()> accept_hook;

    void accept_loop();
    void serve(int fd);
    CannedResponse answer_for(const RecordedRequest& request);
};

HttpsServer::HttpsServer() : HttpsServer(HttpsServerOptions {}) {}

HttpsServer::HttpsServer(const HttpsServerOptions& options)
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    // A client that hangs up early must not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    auto [key, cert] = make_certificate(options.host_names);
    s.certificate_pem = to_pem(cert);
    s.ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ssl_ctx || SSL_CTX_use_certificate(s.ssl_ctx, cert) != 1 || SSL_CTX_use_PrivateKey(s.ssl_ctx, key) != 1)
        fail("cannot set up TLS");
    // The context now holds its own references, so the local ones are released.
    X509_free(cert);
    EVP_PKEY_free(key);

    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads back the chosen port.
    addr.sin_port = htons(options.port);
    socklen_t length = sizeof addr;
    if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || listen(s.listen_fd, 64) != 0 || getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        fail("cannot listen on 127.0.0.1");
    s.port = ntohs(addr.sin_port);
    if (pipe2(s.wake_pipe, O_CLOEXEC) != 0)
        fail("cannot make a pipe");
    // The thread holds a reference to the heap-allocated State, which stays put for the server's
    // lifetime.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

HttpsServer::~HttpsServer()
{
    State& s = *m_state;
    {
        // Gates are opened first: a connection thread blocked in wait_open would otherwise keep
        // the joins below from returning.
        std::lock_guard lock(s.mutex);
        for (auto& gate : s.gates)
            gate->open();
    }
    char byte = 0;
    (void)!write(s.wake_pipe[1], &byte, 1);
    // The acceptor is joined before the connections, so nothing appends to the list while it is
    // being joined.
    s.acceptor.join();
    for (auto& t : s.connections)
        t.join();
    close(s.listen_fd);
    close(s.wake_pipe[0]);
    close(s.wake_pipe[1]);
    // Freed last, after every connection thread, each of which made an SSL object from it, has
    // ended.
    SSL_CTX_free(s.ssl_ctx);
}

void HttpsServer::State::accept_loop()
{
    while (true) {
        pollfd fds[2] = { { listen_fd, POLLIN, 0 }, { wake_pipe[0], POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0)
            continue;
        // A stop wins even when a connection is waiting to be accepted.
        if (fds[1].revents)
            return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The hook is copied under the lock and called without it, so it may call server methods
        // that lock the mutex.
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            hook = accept_hook;
        }
        if (hook)
            hook();
        std::lock_guard lock(mutex);
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

CannedResponse HttpsServer::State::answer_for(const RecordedRequest& request)
{
    // Each parsed request is recorded before the lookup, including those answered 404.
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (auto it = routes.find(request.target); it != routes.end())
        return it->second;
    // With no exact match, "/latest.json?x=1" falls back to the route "/latest.json". Without a
    // '?' the lookup repeats the first one.
    std::string path = request.target.substr(0, request.target.find('?'));
    if (auto it = routes.find(path); it != routes.end())
        return it->second;
    return CannedResponse { .status = 404, .body = "no route" };
}

void HttpsServer::State::serve(int fd)
{
    SSL* ssl = SSL_new(ssl_ctx);
    SSL_set_fd(ssl, fd);
    // A connection that never completes its request must not keep the server
    // from stopping: give up after a few seconds of silence.
    timeval timeout { 5, 0 };
    // Limits each blocking read, during the handshake and the head, to five seconds.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        // Reading stops at the blank line, at 64 KiB, or on an error or timeout; any bytes after
        // the head are ignored.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, size_t(n));
        }
        size_t end = head.find("\r\n\r\n");
        std::optional<RecordedRequest> request;
        if (end != std::string::npos)
            request = parse_request(std::string_view(head).substr(0, end));
        if (request) {
            CannedResponse response = answer_for(*request);
            // The gate is waited on first, then the delay, and only then is anything written.
            if (response.held_until)
                response.held_until->wait_open();
            if (response.delay.count() > 0)
                std::this_thread::sleep_for(response.delay);
            const uint64_t body_size = response.body.size() + response.filler_bytes;
            std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
            bool has_length = false;
            bool has_connection = false;
            for (const auto& [name, value] : response.headers) {
                has_length = has_length || iequals(name, "Content-Length");
                has_connection = has_connection || iequals(name, "Connection");
                out += name + ": " + value + "\r\n";
            }
            // A body "{}" with 3 filler bytes gives "Content-Length: 5". HEAD requests also get
            // the full length.
            if (!has_length && response.status != 204 && response.length == BodyLength::Announced)
                out += "Content-Length: " + std::to_string(body_size) + "\r\n";
            if (!has_connection)
                out += "Connection: close\r\n";
            out += "\r\n";
            // HEAD sends no body. With body_size 100, stall_after 40 sends 40 bytes, while
            // stall_after 200 sends all 100.
            const uint64_t sent = request->method == "HEAD" ? 0 : std::min(body_size, response.stall_after.value_or(body_size));
            // The same Sender writes the head and the body, so trickle pacing runs across both.
            Sender sender(ssl, response.trickle, wake_pipe[0]);
            if (sender.write(out) && sender.write_body(response, sent)) {
                // After a failed write neither branch runs, and the connection is just freed and
                // closed.
                if (response.stall_after)
                    wait_for_hangup(fd, wake_pipe[0]);
                else
                    SSL_shutdown(ssl);
            }
        }
    }
    SSL_free(ssl);
    close(fd);
}

void ResponseGate::open()
{
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    // Notified after the lock is released; waiters check m_open again under the lock.
    m_opened.notify_all();
}

void ResponseGate::wait_open() const
{
    std::unique_lock lock(m_mutex);
    // The predicate covers a gate opened before anyone waited, as well as spurious wakeups.
    m_opened.wait(lock, [this] { return m_open; });
}

uint16_t HttpsServer::port() const { return m_state->port; }

std::string HttpsServer::url(std::string_view path_and_query) const
{
    // The path is appended as given, so it should start with '/'.
    return "https://127.0.0.1:" + std::to_string(m_state->port) + std::string(path_and_query);
}

const std::string& HttpsServer::certificate_pem() const { return m_state->certificate_pem; }

void HttpsServer::route(std::string path, CannedResponse response)
{
    std::lock_guard lock(m_state->mutex);
    // A gate stays on the list even if its route is later replaced, so the destructor still opens
    // it.
    if (response.held_until)
        m_state->gates.push_back(response.held_until);
    m_state->routes.insert_or_assign(std::move(path), std::move(response));
}

std::vector<RecordedRequest> HttpsServer::requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

void HttpsServer::on_accept(std::function<void()> hook)
{
    std::lock_guard lock(m_state->mutex);
    m_state->accept_hook = std::move(hook);
}

void HttpsServer::wait_for_connections()
{
    std::vector<std::thread> accepted;
    {
        std::lock_guard lock(m_state->mutex);
        // Threads are swapped out under the lock and joined without it, so the acceptor can keep
        // accepting. Connections accepted after the swap are left for the destructor.
        accepted.swap(m_state->connections);
    }
    for (auto& connection : accepted)
        connection.join();
}

void HttpsServer::clear_requests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

uint16_t closed_local_port()
{
    // Binding with sin_port zero makes the kernel choose a free port, which is read back; the
    // socket is closed without ever listening.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        fail("cannot find a free port");
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace qm::test

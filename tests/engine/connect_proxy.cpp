/*
 * Runs a loopback HTTP proxy that tunnels CONNECT requests for mapped host names to a local port
 * and answers every other request with 502. The constructor listens on a kernel-chosen port and
 * starts an acceptor thread, which gives each client its own thread running serve. The host table,
 * the request logs and the open sockets sit in State behind one mutex. State is held by a
 * shared_ptr, and the acceptor thread holds its own copy. The destructor wakes the acceptor
 * through a pipe, shuts down every tracked socket so blocked connection threads return, then joins
 * them.
 */
#include "engine/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <mutex>
#include <thread>

namespace qm::test {

struct ConnectProxy::State {
    int listen_fd = -1;
    // accept_loop polls the read end beside the listening socket; one byte written to the write
    // end is the only way to end its otherwise unbounded poll.
    int wake_pipe[2] = { -1, -1 };
    uint16_t port = 0;
    std::thread acceptor;
    mutable std::mutex mutex;
    std::map<std::string, uint16_t> hosts;
    std::vector<std::string> requested;
    std::vector<std::string> refused;
    std::vector<std::thread> connections;
    // Client and upstream sockets still open; the destructor shuts these down to break recv or
    // poll calls in serve threads.
    std::vector<int> open_fds;
    std::atomic<bool> stopping { false };

    void accept_loop();
    void serve(int client);
    void track(int fd)
    {
        std::lock_guard lock(mutex);
        open_fds.push_back(fd);
    }
    // The descriptor leaves the list before close, so the destructor's shutdown cannot reach a
    // number that close has already freed for reuse.
    void untrack_and_close(int fd)
    {
        {
            std::lock_guard lock(mutex);
            std::erase(open_fds, fd);
        }
        close(fd);
    }
};

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "connect proxy: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// send may write only part of the buffer, so the loop advances until all is sent. MSG_NOSIGNAL
// turns a closed peer into a failed send instead of SIGPIPE.
bool write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Answers -1 on any failure, closing the socket it made.
int connect_local(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes.
void splice_both_ways(int a, int b)
{
    char buffer[65536];
    pollfd fds[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to recv, which then returns 0 or -1 and ends the
            // splice for both sides.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    return;
                if (!write_all(fds[1 - i].fd, buffer, size_t(got)))
                    return;
            }
        }
    }
}

} // namespace

ConnectProxy::ConnectProxy() : m_state(std::make_shared<State>())
{
    auto& s = *m_state;
    if (pipe2(s.wake_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s.listen_fd < 0 || bind(s.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(s.listen_fd, 64) != 0
        || getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("cannot listen on 127.0.0.1");
    // Binding with port 0 lets the kernel choose, and getsockname reads the chosen port back.
    s.port = ntohs(address.sin_port);
    s.acceptor = std::thread([state = m_state] { state->accept_loop(); });
}

ConnectProxy::~ConnectProxy()
{
    auto& s = *m_state;
    // Stopping is set before the wake byte, and the acceptor is joined before sockets are shut
    // down, so no client is accepted after the shutdown pass.
    s.stopping = true;
    (void)!write(s.wake_pipe[1], "x", 1);
    s.acceptor.join();
    {
        std::lock_guard lock(s.mutex);
        for (int fd : s.open_fds)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto& connection : s.connections)
        connection.join();
    close(s.listen_fd);
    close(s.wake_pipe[0]);
    close(s.wake_pipe[1]);
}

uint16_t ConnectProxy::port() const { return m_state->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_state->port); }

void ConnectProxy::map_host(const std::string& host, uint16_t local_port)
{
    std::lock_guard lock(m_state->mutex);
    m_state->hosts[host] = local_port;
}

std::vector<std::string> ConnectProxy::requested() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requested;
}

std::vector<std::string> ConnectProxy::refused() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->refused;
}

void ConnectProxy::State::accept_loop()
{
    while (!stopping) {
        pollfd fds[2] = { { listen_fd, POLLIN, 0 }, { wake_pipe[0], POLLIN, 0 } };
        // A failed poll, such as one hit by EINTR, is simply retried.
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        track(client);
        // connections grows only here under the mutex; the destructor reads it without the lock,
        // but only after the acceptor has been joined.
        std::lock_guard lock(mutex);
        connections.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::State::serve(int client)
{
    // The request head: "CONNECT host:port HTTP/1.1" (or a plain proxied request).
    std::string head;
    char byte;
    // Reads one byte at a time so nothing past the blank line is taken from the client. After
    // 16384 bytes without a terminator, the partial head is parsed as it is.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        if (recv(client, &byte, 1, 0) != 1) {
            untrack_and_close(client);
            return;
        }
        head += byte;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    // Example: "CONNECT host.test:443 HTTP/1.1" gives method "CONNECT" and target "host.test:443".
    std::string target = line.size() > method.size() + 1 ? line.substr(method.size() + 1) : "";
    target = target.substr(0, target.find(' '));

    std::string authority = target;
    if (method != "CONNECT") {
        // "GET http://host[:port]/path": only the authority matters here.
        auto scheme_end = authority.find("://");
        if (scheme_end != std::string::npos)
            authority = authority.substr(scheme_end + 3);
        authority = authority.substr(0, authority.find('/'));
    }
    std::string host = authority.substr(0, authority.rfind(':'));
    if (authority.find(':') == std::string::npos)
        host = authority;

    std::optional<uint16_t> port;
    {
        std::lock_guard lock(mutex);
        requested.push_back(authority);
        // Only CONNECT consults the table, so a plain request is refused even for a mapped host.
        // The port in the target is ignored.
        if (method == "CONNECT") {
            auto it = hosts.find(host);
            if (it != hosts.end())
                port = it->second;
        }
        if (!port)
            refused.push_back(authority);
    }

    int upstream = port ? connect_local(*port) : -1;
    // A mapped host whose local port refuses the connection also gets 502, but it is not added to
    // refused.
    if (upstream < 0) {
        static constexpr char REFUSAL[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        write_all(client, REFUSAL, sizeof REFUSAL - 1);
        untrack_and_close(client);
        return;
    }
    track(upstream);
    static constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The splice starts only after the client has the 200 line; both sockets are closed afterwards
    // either way.
    if (write_all(client, ESTABLISHED, sizeof ESTABLISHED - 1))
        splice_both_ways(client, upstream);
    untrack_and_close(upstream);
    untrack_and_close(client);
}

} // namespace qm::test

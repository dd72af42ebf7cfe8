/*
 * Runs a minimal D-Bus daemon on a unix socket for tests. A server thread polls the listener, a
 * wake pipe and each client. It feeds what it reads first through the SASL line exchange, then
 * through a header parser that answers chosen calls. The SilentAt step decides where the answers
 * stop. Clients, their peers and every line or member they sent are recorded under one mutex,
 * which connections() and hang_up() also take. The destructor stops the thread before it closes
 * any socket.
 */
#include "support/stand_in_bus.h"

#include "support/processes.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view BUS_NAME = "org.freedesktop.DBus";
// Sent after OK in each authentication answer, as the bus's id.
constexpr std::string_view GUID = "0123456789abcdef0123456789abcdef";
// The answer a bus gives a RequestName whose name another client holds.
constexpr uint32_t REQUEST_NAME_EXISTS = 3;

// A D-Bus message as far as the bus needs it: what was called, and the serial an
// answer refers to.
struct Call {
    uint32_t serial = 0;
    std::string member;
};

// Reads D-Bus values at a cursor counted from the message's start, so alignment is relative to
// that start. A read past the end gives nothing.
class Reader {
public:
    Reader(std::string_view bytes, bool little_endian) : m_bytes(bytes), m_little(little_endian) {}

    bool align(size_t to)
    {
        // Rounds up: a cursor of 5 aligned to 4 becomes 8. Returns false when the result passes
        // the end.
        m_at = (m_at + to - 1) / to * to;
        return m_at <= m_bytes.size();
    }
    std::optional<uint8_t> byte()
    {
        if (m_at >= m_bytes.size())
            return std::nullopt;
        return uint8_t(m_bytes[m_at++]);
    }
    std::optional<uint32_t> u32()
    {
        if (!align(4) || m_at + 4 > m_bytes.size())
            return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // Follows the byte order the message declares: bytes 01 00 00 00 read as 1 when
            // little-endian and as 0x01000000 when big-endian.
            uint32_t part = uint8_t(m_bytes[m_at + (m_little ? i : 3 - i)]);
            value |= part << (8 * i);
        }
        m_at += 4;
        return value;
    }
    // A string of `length` bytes and its closing NUL.
    std::optional<std::string> text(size_t length)
    {
        if (m_at + length + 1 > m_bytes.size())
            return std::nullopt;
        std::string value(m_bytes.substr(m_at, length));
        m_at += length + 1;
        return value;
    }
    size_t at() const { return m_at; }

private:
    std::string_view m_bytes;
    bool m_little;
    size_t m_at = 0;
};

// The length of the complete message at the front of `bytes`, or 0 while it is not
// all there.
size_t message_length(std::string_view bytes)
{
    // The fixed part of the header is 16 bytes; its last four give the length of the header field
    // array.
    if (bytes.size() < 16)
        return 0;
    Reader reader(bytes, bytes[0] == 'l');
    reader.align(4);
    (void)reader.u32();  // endianness, type, flags, version
    uint32_t body = *reader.u32();
    (void)reader.u32();  // serial
    uint32_t fields = *reader.u32();
    // The field array starts at 16, and the body at the next multiple of 8. With 110 bytes of
    // fields and a 5-byte body, the header is 128 bytes and the message 133.
    size_t header = (16 + size_t(fields) + 7) / 8 * 8;
    size_t total = header + body;
    return bytes.size() >= total ? total : 0;
}

std::optional<Call> parse_call(std::string_view message)
{
    // Walks the header fields, each on an 8-byte boundary: a code byte, a one-letter signature,
    // then the value. A field of any type but s, o, g or u rejects the message, and the caller
    // drops it.
    Reader reader(message, message[0] == 'l');
    Call call;
    reader.align(4);
    (void)reader.u32();
    (void)reader.u32();
    call.serial = reader.u32().value_or(0);
    uint32_t fields = reader.u32().value_or(0);
    size_t end = 16 + size_t(fields);
    while (reader.align(8) && reader.at() < end) {
        auto code = reader.byte();
        auto signature_length = reader.byte();
        if (!code || !signature_length)
            return std::nullopt;
        auto signature = reader.text(*signature_length);
        if (!signature || signature->size() != 1)
            return std::nullopt;
        switch ((*signature)[0]) {
        case 's':
        case 'o': {
            auto length = reader.u32();
            auto value = length ? reader.text(*length) : std::nullopt;
            if (!value)
                return std::nullopt;
            // The string with code 3 is kept as the member; other fields are read only to step
            // over them.
            if (*code == 3)
                call.member = *value;
            break;
        }
        case 'g': {
            auto length = reader.byte();
            if (!length || !reader.text(*length))
                return std::nullopt;
            break;
        }
        case 'u':
            if (!reader.u32())
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
    }
    return call;
}

class Writer {
public:
    void align(size_t to)
    {
        while (m_bytes.size() % to)
            m_bytes.push_back('\0');
    }
    void byte(uint8_t value) { m_bytes.push_back(char(value)); }
    void u32(uint32_t value)
    {
        align(4);
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(char((value >> (8 * i)) & 0xff));
    }
    void string(std::string_view value)
    {
        u32(uint32_t(value.size()));
        m_bytes += value;
        m_bytes.push_back('\0');
    }
    void signature(std::string_view value)
    {
        byte(uint8_t(value.size()));
        m_bytes += value;
        m_bytes.push_back('\0');
    }
    void put_u32_at(size_t at, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes[at + i] = char((value >> (8 * i)) & 0xff);
    }
    size_t size() const { return m_bytes.size(); }
    std::string& bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

// The bus's answer to the call `reply_to`, little-endian, its body written by
// `body` as of signature `signature`.
template <typename Body>
std::string method_return(uint32_t serial, uint32_t reply_to, std::string_view destination,
                          std::string_view signature, Body body)
{
    // The body is written from its own offset 0. Because the header is padded to a multiple of 8,
    // the body keeps the same alignment once appended.
    Writer body_writer;
    body(body_writer);

    Writer message;
    message.byte('l');
    message.byte(2);  // METHOD_RETURN
    message.byte(0);
    message.byte(1);
    message.u32(uint32_t(body_writer.size()));
    message.u32(serial);
    message.u32(0);  // the fields' length, set below
    auto field = [&](uint8_t code, std::string_view type) {
        message.align(8);
        message.byte(code);
        message.signature(type);
    };
    // The fields carry, in order: the serial answered, the client's unique name as destination,
    // the bus's name as sender, and the body's signature.
    field(5, "u");
    message.u32(reply_to);
    field(6, "s");
    message.string(destination);
    field(7, "s");
    message.string(BUS_NAME);
    field(8, "g");
    message.signature(signature);
    // The array length counts everything after the 16 fixed bytes. It is patched into offset 12
    // before the padding that precedes the body.
    message.put_u32_at(12, uint32_t(message.size() - 16));
    message.align(8);
    return message.bytes() + body_writer.bytes();
}

void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a departed client from raising SIGPIPE. A send that fails or sends
        // nothing ends the loop with the rest unsent.
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(size_t(sent));
    }
}

pid_t peer_of(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return 0;
    return credentials.pid;
}

} // namespace

// input holds bytes not yet forming a full line or message. authenticated switches from lines to
// messages. next_serial numbers the bus's answers.
struct StandInBus::Client {
    int fd = -1;
    Connection record;
    std::string unique_name;
    std::string input;
    bool authenticated = false;
    uint32_t next_serial = 1;
};

std::string_view StandInBus::name(SilentAt step)
{
    switch (step) {
    case SilentAt::Accept: return "Accept";
    case SilentAt::Authentication: return "Authentication";
    case SilentAt::Hello: return "Hello";
    case SilentAt::RequestName: return "RequestName";
    case SilentAt::HolderQuestion: return "HolderQuestion";
    }
    return "?";
}

StandInBus::StandInBus(const std::filesystem::path& folder, SilentAt silent_at) : m_silent_at(silent_at)
{
    auto path = (folder / "stand-in-bus").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // On failure, returns with address() empty and no server thread; the destructor copes with
    // both.
    if (path.size() >= sizeof address.sun_path || pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Nonblocking, so accept4 fails once the queue is empty instead of waiting.
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(path.c_str());
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 64) != 0)
        return;
    m_address = "unix:path=" + path;
    m_server = std::thread([this] { serve(); });
}

StandInBus::~StandInBus()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    if (m_wake[1] >= 0) {
        // Unwritten, the server thread wakes at its poll's timeout instead.
        ssize_t woken = write(m_wake[1], "x", 1);
        (void)woken;
    }
    // Joined before any socket is closed, so the thread never polls or reads a closed descriptor.
    if (m_server.joinable())
        m_server.join();
    for (auto& client : m_clients)
        close(client.fd);
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

std::vector<StandInBus::Connection> StandInBus::connections()
{
    std::lock_guard lock(m_mutex);
    // A bus that takes no connection learns of them only here.
    if (m_silent_at == SilentAt::Accept)
        take_waiting_connections();
    std::vector<Connection> records;
    for (auto& client : m_clients)
        records.push_back(client.record);
    return records;
}

void StandInBus::hang_up()
{
    std::lock_guard lock(m_mutex);
    if (m_silent_at == SilentAt::Accept)
        take_waiting_connections();
    // Once the flag is set, serve watches neither the listener nor any client. shutdown makes each
    // client read end of stream; the descriptors stay open until destruction.
    m_hang_up = true;
    for (auto& client : m_clients)
        shutdown(client.fd, SHUT_RDWR);
}

// Called with the mutex held. Records the peer's name while that process still exists, and names
// clients ":1.1", ":1.2" and so on by count.
void StandInBus::take_waiting_connections()
{
    for (;;) {
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        Client client;
        client.fd = fd;
        client.record.at = Clock::now();
        client.record.peer = peer_of(fd);
        client.record.program = process_name(client.record.peer);
        client.unique_name = ":1." + std::to_string(m_clients.size() + 1);
        m_clients.push_back(std::move(client));
    }
}

void StandInBus::serve()
{
    for (;;) {
        // The set is built under the mutex but polled without it, so connections() and hang_up()
        // never wait out the poll. The one-second timeout still lets the loop see m_stop.
        std::vector<pollfd> watched;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            watched.push_back({m_wake[0], POLLIN, 0});
            if (m_silent_at != SilentAt::Accept && !m_hang_up)
                watched.push_back({m_listener, POLLIN, 0});
            if (!m_hang_up)
                for (auto& client : m_clients)
                    watched.push_back({client.fd, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), 1000) <= 0)
            continue;
        std::lock_guard lock(m_mutex);
        for (auto& entry : watched) {
            // The wake pipe is never read: a byte in it only ends the poll early so that m_stop is
            // checked.
            if (!(entry.revents & (POLLIN | POLLHUP | POLLERR)) || entry.fd == m_wake[0])
                continue;
            if (entry.fd == m_listener) {
                take_waiting_connections();
                continue;
            }
            for (auto& client : m_clients)
                if (client.fd == entry.fd)
                    read_from(client);
        }
    }
}

void StandInBus::read_from(Client& client)
{
    char buffer[4096];
    ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0)
        return;
    client.input.append(buffer, size_t(got));
    // Authentication runs first because a client may send BEGIN and a message in one write. What
    // follows BEGIN stays in input for answer_messages.
    if (!client.authenticated)
        answer_authentication(client);
    if (client.authenticated)
        answer_messages(client);
}

// The line protocol before BEGIN: the client's NUL byte, then one command a line.
void StandInBus::answer_authentication(Client& client)
{
    // The opening NUL is removed only while nothing is recorded yet, that is, from the client's
    // first bytes.
    if (client.record.calls.empty() && client.input.starts_with('\0'))
        client.input.erase(0, 1);
    for (;;) {
        auto end = client.input.find("\r\n");
        if (end == std::string::npos)
            return;
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 2);
        client.record.calls.push_back(line.substr(0, line.find(' ')));
        // When silent at authentication, every line, BEGIN included, is recorded but unanswered,
        // so the client never authenticates.
        if (m_silent_at == SilentAt::Authentication)
            continue;
        std::string answer;
        if (line.rfind("AUTH EXTERNAL", 0) == 0)
            answer = line == "AUTH EXTERNAL" ? "DATA" : "OK " + std::string(GUID);
        else if (line.rfind("DATA", 0) == 0)
            answer = "OK " + std::string(GUID);
        else if (line == "NEGOTIATE_UNIX_FD")
            answer = "AGREE_UNIX_FD";
        else if (line == "BEGIN") {
            // BEGIN gets no answer; the bytes after it are messages.
            client.authenticated = true;
            return;
        } else
            answer = "REJECTED EXTERNAL";
        send_all(client.fd, answer + "\r\n");
    }
}

void StandInBus::answer_messages(Client& client)
{
    // Handles each complete message and leaves a partial one for the next read. A message that
    // cannot be parsed is dropped unrecorded.
    while (size_t length = message_length(client.input)) {
        auto call = parse_call(std::string_view(client.input).substr(0, length));
        client.input.erase(0, length);
        if (!call)
            continue;
        client.record.calls.push_back(call->member);
        // Relies on SilentAt's declaration order. Hello is answered only at RequestName or
        // HolderQuestion, and RequestName only at HolderQuestion, where it gets "exists". Any
        // other call gets no answer.
        if (call->member == "Hello" && m_silent_at > SilentAt::Hello) {
            send_all(client.fd, method_return(client.next_serial++, call->serial, client.unique_name, "s",
                                              [&](Writer& body) { body.string(client.unique_name); }));
        } else if (call->member == "RequestName" && m_silent_at > SilentAt::RequestName) {
            send_all(client.fd, method_return(client.next_serial++, call->serial, client.unique_name, "u",
                                              [](Writer& body) { body.u32(REQUEST_NAME_EXISTS); }));
        }
    }
}

} // namespace qm::test

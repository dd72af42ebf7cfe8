#pragma once
// A CONNECT proxy on 127.0.0.1 for the real-engine tests: the web engine reaches
// every host name through it, and it sends each known host to a local server.
// Tunnels to unknown hosts are refused (502) and recorded, so a test can show that
// a page never reached a server.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

class ConnectProxy {
public:
    ConnectProxy();  // listening when constructed; aborts the program when it cannot
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:<port>"

    // Tunnels for `host` (any port) go to 127.0.0.1:<local_port>.
    void map_host(const std::string& host, uint16_t local_port);

    // Every tunnel or request asked for, as "host:port", in arrival order.
    std::vector<std::string> requested() const;
    // Those for hosts without a mapping.
    std::vector<std::string> refused() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qm::test

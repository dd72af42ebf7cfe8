#pragma once
// The shipped configuration's origins served from this machine: a local HTTPS server
// on port 443 whose certificate names them, trusted and found at 127.0.0.1 in this
// mount namespace only (release_world), for as long as this lives.

#include "support/https_server.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

class LocalOrigins {
public:
    // Needs the private namespaces (enter_private_namespaces); writes into `scratch`.
    LocalOrigins(const std::vector<std::string>& host_names, const std::filesystem::path& scratch);
    ~LocalOrigins();
    LocalOrigins(const LocalOrigins&) = delete;
    LocalOrigins& operator=(const LocalOrigins&) = delete;

    // "" when the origins are served, else why not.
    const std::string& problem() const { return m_problem; }
    HttpsServer& server() { return *m_server; }

private:
    std::unique_ptr<HttpsServer> m_server;
    std::string m_problem;
    bool m_trusted = false;
    bool m_resolved = false;
};

} // namespace qm::test

/*
 * Serves the host names over HTTPS on port 443, then trusts the server's certificate and resolves
 * the names locally. Each step runs only if the one before it succeeded, and the destructor undoes
 * only the steps that succeeded, in reverse order.
 */
#include "local_origins.h"

#include "release_world.h"

namespace qm::test {

LocalOrigins::LocalOrigins(const std::vector<std::string>& host_names, const std::filesystem::path& scratch)
    : m_server(std::make_unique<HttpsServer>(HttpsServerOptions {.port = 443, .host_names = host_names}))
{
    m_problem = trust_certificate(m_server->certificate_pem(), scratch);
    m_trusted = m_problem.empty();
    if (m_trusted)
        m_problem = resolve_locally(host_names, scratch);
    m_resolved = m_trusted && m_problem.empty();
}

LocalOrigins::~LocalOrigins()
{
    if (m_resolved)
        forget_local_names();
    if (m_trusted)
        forget_trusted_certificate();
}

} // namespace qm::test

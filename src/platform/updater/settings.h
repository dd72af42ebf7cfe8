#pragma once
// The updater's settings, read from the "updater" section of the component
// settings. Keys are camel case; the flags are also accepted hyphenated.

#include "base/result.h"
#include "base/url.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::platform::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class CertificateCheck { Verify, AcceptInvalid };
enum class HostnameCheck { Verify, AcceptInvalid };
enum class TransportRule { SecureOnly, AllowInsecure };

struct WindowsSettings {
    std::optional<std::string> install_mode;
    std::vector<std::string> installer_args;
};

struct UpdaterSettings {
    std::vector<base::Url> endpoints;
    std::string pubkey;
    WindowsSettings windows;
    TransportRule transport = TransportRule::SecureOnly;
    CertificateCheck certificates = CertificateCheck::Verify;
    HostnameCheck hostnames = HostnameCheck::Verify;
    bool require_signed_version = false;
    bool allow_downgrades = false;

    // Reads the section; unknown keys are ignored. The configured endpoints
    // must already follow the endpoint rule.
    static Result<UpdaterSettings> from_json(const nlohmann::json& section);
};

// Feed endpoints must be https unless the settings lift the rule.
Result<void> check_endpoint_rule(const std::vector<base::Url>& endpoints, TransportRule rule);

} // namespace qm::platform::updater

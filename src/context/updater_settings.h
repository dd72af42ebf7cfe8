#pragma once
// The settings of the updater component, read from the "updater" section of the
// component settings. Keys are camel case; the flags are also accepted hyphenated.
//
// One reader serves the build and the run: the generator reads the section with
// unknown keys refused, so a misspelt flag fails the build instead of being left
// at its default; the updater reads it at run time with unknown keys ignored.

#include "base/result.h"
#include "base/url.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::context {

enum class CertificateCheck { Verify, AcceptInvalid };
enum class HostnameCheck { Verify, AcceptInvalid };
enum class TransportRule { SecureOnly, AllowInsecure };
enum class UnknownKeys { Ignore, Refuse };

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

    // The run-time reading: unknown keys are ignored; errors begin with "invalid
    // updater settings: ". The configured endpoints must follow the endpoint rule.
    static Result<UpdaterSettings> from_json(const nlohmann::json& section);
};

// Reads the section found at `path` (as "components.updater"); errors name the key
// by its path: `key "components.updater.windows.installMode": expected a string,
// found number`. The endpoint rule is not checked here.
Result<UpdaterSettings> read_updater_section(const nlohmann::json& section, std::string_view path,
                                             UnknownKeys unknown);

// Feed endpoints must be https unless the settings lift the rule.
Result<void> check_endpoint_rule(const std::vector<base::Url>& endpoints, TransportRule rule);

} // namespace qm::context

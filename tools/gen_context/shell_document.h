#pragma once
// Reading the shell's configuration document into the values the generated
// context is built from. Every error names the key and what was expected; the
// caller puts the document's file name in front.

#include <array>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/semver.h"
#include "context/shell_config.h"

namespace qm::gen {

struct PackageInfo {
    std::string short_name;
    std::string authors;
    std::string description;
};

// The host names of the shell's link and popup policy.
struct HostSettings {
    std::array<std::string, 3> auth_popup_hosts;
    std::array<std::string, 3> popup_extra_hosts;
    std::array<std::string, 3> payment_hosts;
    std::string payment_host_suffix;
    std::string backend_host_suffix;
    std::string popup_close_host;
};

struct ShellDocument {
    context::ShellConfig config;
    base::SemVer version;
    PackageInfo package;
    HostSettings hosts;
};

// The document's text, already checked for repeated keys.
Result<ShellDocument> parse_shell_document(const nlohmann::json& document);

// Reads and parses the file; errors begin with the file's name.
Result<ShellDocument> read_shell_document(const std::filesystem::path& path);

} // namespace qm::gen

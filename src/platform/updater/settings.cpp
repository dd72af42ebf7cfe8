/*
 * Builds UpdaterSettings from the JSON updater section. Its fields are endpoints, a required
 * pubkey, Windows installer options and boolean flags, each read by a helper that gives a default
 * when the key is missing. The flags accept a camelCase name or a hyphenated alias through
 * find_key, and giving both is an error. The transport rule is checked last, after every field is
 * read.
 */
#include "platform/updater/settings.h"

namespace qm::platform::updater {

namespace {

using json = nlohmann::json;

Error settings_error(const std::string& what) { return Error("invalid updater settings: " + what); }

// The value under `name` or its hyphenated alias; both at once is ambiguous.
Result<const json*> find_key(const json& section, const char* name, const char* alias = nullptr)
{
    // Absence is not an error: a null pointer comes back, which callers read as the default.
    auto it = section.find(name);
    auto alias_it = alias ? section.find(alias) : section.end();
    if (it != section.end() && alias_it != section.end())
        return settings_error(std::string("duplicate field `") + name + "`");
    if (it != section.end())
        return &*it;
    if (alias_it != section.end())
        return &*alias_it;
    return static_cast<const json*>(nullptr);
}

// A missing flag is false; a present one must be a JSON boolean, so "true" as a string is refused.
Result<bool> read_flag(const json& section, const char* name, const char* alias)
{
    const json* value = QM_TRY(find_key(section, name, alias));
    if (!value)
        return false;
    if (!value->is_boolean())
        return settings_error(std::string("`") + name + "` must be a boolean");
    return value->get<bool>();
}

// One item that is not a string or not a valid URL fails the whole list; a missing key yields an
// empty list.
Result<std::vector<base::Url>> read_endpoints(const json& section)
{
    std::vector<base::Url> endpoints;
    const json* value = QM_TRY(find_key(section, "endpoints"));
    if (!value)
        return endpoints;
    if (!value->is_array())
        return settings_error("`endpoints` must be a list of URLs");
    for (const json& item : *value) {
        if (!item.is_string())
            return settings_error("`endpoints` must be a list of URLs");
        base::Url endpoint = QM_TRY(base::Url::parse(item.get_ref<const std::string&>()));
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

// Both keys are optional and other keys are ignored; an empty installerArgs list leaves
// installer_args empty.
Result<WindowsSettings> read_windows(const json& section)
{
    WindowsSettings windows;
    const json* value = QM_TRY(find_key(section, "windows"));
    if (!value)
        return windows;
    if (!value->is_object())
        return settings_error("`windows` must be an object");
    if (auto mode = value->find("installMode"); mode != value->end()) {
        if (!mode->is_string())
            return settings_error("`windows.installMode` must be a string");
        windows.install_mode = mode->get<std::string>();
    }
    if (auto args = value->find("installerArgs"); args != value->end()) {
        if (!args->is_array())
            return settings_error("`windows.installerArgs` must be a list of strings");
        for (const json& arg : *args) {
            if (!arg.is_string())
                return settings_error("`windows.installerArgs` must be a list of strings");
            windows.installer_args.push_back(arg.get<std::string>());
        }
    }
    return windows;
}

} // namespace

// With no endpoints the rule holds trivially; otherwise every scheme must equal "https", so one
// http endpoint refuses the settings unless AllowInsecure.
Result<void> check_endpoint_rule(const std::vector<base::Url>& endpoints, TransportRule rule)
{
    if (rule == TransportRule::AllowInsecure)
        return success();
    for (const auto& endpoint : endpoints) {
        if (endpoint.scheme() != "https")
            return Error("The configured updater endpoint must use a secure protocol like `https`.");
    }
    return success();
}

Result<UpdaterSettings> UpdaterSettings::from_json(const json& section)
{
    if (!section.is_object())
        return settings_error("the section must be an object");
    UpdaterSettings settings;
    settings.endpoints = QM_TRY(read_endpoints(section));
    const json* pubkey = QM_TRY(find_key(section, "pubkey"));
    if (!pubkey)
        return settings_error("missing field `pubkey`");
    if (!pubkey->is_string())
        return settings_error("`pubkey` must be a string");
    settings.pubkey = pubkey->get<std::string>();
    settings.windows = QM_TRY(read_windows(section));

    // Only a true flag changes transport, certificates or hostnames; false or absent keeps the
    // defaults of UpdaterSettings.
    if (QM_TRY(read_flag(section, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol")))
        settings.transport = TransportRule::AllowInsecure;
    if (QM_TRY(read_flag(section, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs")))
        settings.certificates = CertificateCheck::AcceptInvalid;
    if (QM_TRY(read_flag(section, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames")))
        settings.hostnames = HostnameCheck::AcceptInvalid;
    settings.require_signed_version = QM_TRY(read_flag(section, "requireSignedVersion", "require-signed-version"));
    settings.allow_downgrades = QM_TRY(read_flag(section, "allowDowngrades", "allow-downgrades"));

    // Runs after the flags, so the insecure-transport flag is applied wherever it appears in the
    // section.
    QM_TRY_VOID(check_endpoint_rule(settings.endpoints, settings.transport));
    return settings;
}

} // namespace qm::platform::updater

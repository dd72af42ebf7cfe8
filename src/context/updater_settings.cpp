/*
 * Reads the updater's JSON section into UpdaterSettings and checks the endpoint scheme rule.
 * ObjectReader wraps one JSON object and its dotted path. Every key asked for through find is
 * recorded, which lets refuse_unknown report every other key once all reads are done. The free
 * readers for flags, string lists, endpoints and the nested "windows" object build on it and name
 * the failing key by its full path. read_updater_section runs them in a fixed order. from_json
 * wraps it for run time, ignoring unknown keys and then applying the endpoint rule.
 */
#include "context/updater_settings.h"

#include <algorithm>

namespace qm::context {

namespace {

using json = nlohmann::json;

// One object of the section, read key by key. The keys asked for are the ones the
// updater knows: any other key is unknown, so the list of keys cannot drift from
// what is read.
class ObjectReader {
public:
    // Holds a reference to `object`, so the reader must not outlive the JSON it reads. An empty
    // path means the section itself is the root.
    ObjectReader(const json& object, std::string path) : m_object(object), m_path(std::move(path)) {}

    // With path "components.updater", the key "windows" becomes "components.updater.windows". With
    // an empty path the bare key is returned.
    std::string path_of(std::string_view key) const
    {
        return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
    }

    Error error(std::string_view key, std::string_view what) const
    {
        return Error("key \"" + path_of(key) + "\": " + std::string(what));
    }

    Error wrong_type(std::string_view key, std::string_view expected, const json& value) const
    {
        return error(key, "expected " + std::string(expected) + ", found " + value.type_name());
    }

    // The value under `name` or its hyphenated alias, nullptr when neither is
    // there; both at once is ambiguous.
    Result<const json*> find(std::string_view name, std::string_view alias = {})
    {
        m_found = name;
        m_known.emplace_back(name);
        if (!alias.empty())
            m_known.emplace_back(alias);
        auto it = m_object.find(std::string(name));
        auto alias_it = alias.empty() ? m_object.end() : m_object.find(std::string(alias));
        if (it != m_object.end() && alias_it != m_object.end())
            return error(alias, "given twice, also as \"" + std::string(name) + "\"");
        if (it != m_object.end())
            return &*it;
        if (alias_it != m_object.end()) {
            m_found = alias;
            return &*alias_it;
        }
        // The cast gives the null pointer the Result's value type, so it is not taken for an
        // error.
        return static_cast<const json*>(nullptr);
    }

    // The key, as the object spells it, of the value the last find returned.
    std::string_view found_key() const { return m_found; }

    // Sees only the keys passed to find so far, so it has to run after every find on this object.
    // An empty object always passes.
    Result<void> refuse_unknown() const
    {
        for (const auto& item : m_object.items()) {
            if (std::find(m_known.begin(), m_known.end(), item.key()) == m_known.end())
                return error(item.key(), "not a setting of the updater");
        }
        return success();
    }

private:
    const json& m_object;
    std::string m_path;
    std::vector<std::string> m_known;
    // Views the name or alias passed to the last find. The callers here pass literals, which
    // outlive the reader.
    std::string_view m_found;
};

// An absent flag reads as false. A type error names the spelling actually present, hyphenated or
// not.
Result<bool> read_flag(ObjectReader& reader, std::string_view name, std::string_view alias)
{
    const json* value = QM_TRY(reader.find(name, alias));
    if (!value)
        return false;
    if (!value->is_boolean())
        return reader.wrong_type(reader.found_key(), "true or false", *value);
    return value->get<bool>();
}

// An absent key gives an empty list. The first non-string element stops the read, with a key such
// as "installerArgs[1]".
Result<std::vector<std::string>> read_strings(ObjectReader& reader, std::string_view name)
{
    std::vector<std::string> strings;
    const json* value = QM_TRY(reader.find(name));
    if (!value)
        return strings;
    if (!value->is_array())
        return reader.wrong_type(name, "a list of strings", *value);
    for (size_t i = 0; i < value->size(); ++i) {
        const json& item = (*value)[i];
        if (!item.is_string())
            return reader.wrong_type(std::string(name) + "[" + std::to_string(i) + "]", "a string", item);
        strings.push_back(item.get<std::string>());
    }
    return strings;
}

// Each endpoint must be a string that base::Url::parse accepts. The first failure stops the read,
// and its message quotes the text and the parser's reason. Schemes are checked separately by
// check_endpoint_rule.
Result<std::vector<base::Url>> read_endpoints(ObjectReader& reader)
{
    std::vector<base::Url> endpoints;
    const json* value = QM_TRY(reader.find("endpoints"));
    if (!value)
        return endpoints;
    if (!value->is_array())
        return reader.wrong_type("endpoints", "a list of URLs", *value);
    for (size_t i = 0; i < value->size(); ++i) {
        const json& item = (*value)[i];
        const std::string key = "endpoints[" + std::to_string(i) + "]";
        if (!item.is_string())
            return reader.wrong_type(key, "a URL", item);
        auto endpoint = base::Url::parse(item.get_ref<const std::string&>());
        if (!endpoint.ok())
            return reader.error(key, "expected a URL, found \"" + item.get<std::string>() + "\" ("
                                         + endpoint.error_message() + ")");
        endpoints.push_back(std::move(endpoint).value());
    }
    return endpoints;
}

// The nested reader extends the section's path, so its errors read as "...windows.installMode". It
// runs its own unknown-key check. "windows" itself was already recorded as known by the outer
// find.
Result<WindowsSettings> read_windows(ObjectReader& section, UnknownKeys unknown)
{
    WindowsSettings windows;
    const json* value = QM_TRY(section.find("windows"));
    if (!value)
        return windows;
    if (!value->is_object())
        return section.wrong_type("windows", "an object", *value);
    ObjectReader reader(*value, section.path_of("windows"));
    if (const json* mode = QM_TRY(reader.find("installMode"))) {
        if (!mode->is_string())
            return reader.wrong_type("installMode", "a string", *mode);
        windows.install_mode = mode->get<std::string>();
    }
    windows.installer_args = QM_TRY(read_strings(reader, "installerArgs"));
    if (unknown == UnknownKeys::Refuse)
        QM_TRY_VOID(reader.refuse_unknown());
    return windows;
}

} // namespace

// An empty list always passes. Otherwise a single endpoint whose scheme is not exactly "https",
// such as an http URL, fails the whole list.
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

// The reads run in order: endpoints, the required pubkey, windows, then the flags. The first
// failure is returned. The unknown-key check comes last so that every key read above counts as
// known.
Result<UpdaterSettings> read_updater_section(const json& section, std::string_view path, UnknownKeys unknown)
{
    if (!section.is_object()) {
        const std::string where = path.empty() ? std::string() : "key \"" + std::string(path) + "\": ";
        return Error(where + "expected an object, found " + section.type_name());
    }
    ObjectReader reader(section, std::string(path));
    UpdaterSettings settings;
    settings.endpoints = QM_TRY(read_endpoints(reader));
    const json* pubkey = QM_TRY(reader.find("pubkey"));
    if (!pubkey)
        return reader.error("pubkey", "expected a string, found nothing");
    if (!pubkey->is_string())
        return reader.wrong_type("pubkey", "a string", *pubkey);
    settings.pubkey = pubkey->get<std::string>();
    settings.windows = QM_TRY(read_windows(reader, unknown));

    // Each flag that reads true loosens one of the secure defaults set in UpdaterSettings.
    if (QM_TRY(read_flag(reader, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol")))
        settings.transport = TransportRule::AllowInsecure;
    if (QM_TRY(read_flag(reader, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs")))
        settings.certificates = CertificateCheck::AcceptInvalid;
    if (QM_TRY(read_flag(reader, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames")))
        settings.hostnames = HostnameCheck::AcceptInvalid;
    settings.require_signed_version = QM_TRY(read_flag(reader, "requireSignedVersion", "require-signed-version"));
    settings.allow_downgrades = QM_TRY(read_flag(reader, "allowDowngrades", "allow-downgrades"));

    if (unknown == UnknownKeys::Refuse)
        QM_TRY_VOID(reader.refuse_unknown());
    return settings;
}

// Unknown keys are ignored here, and read errors get the "invalid updater settings: " prefix. The
// endpoint rule runs only after a successful read, and its error is returned without that prefix.
Result<UpdaterSettings> UpdaterSettings::from_json(const json& section)
{
    auto settings = read_updater_section(section, "", UnknownKeys::Ignore);
    if (!settings.ok())
        return Error("invalid updater settings: " + settings.error_message());
    QM_TRY_VOID(check_endpoint_rule(settings->endpoints, settings->transport));
    return settings;
}

} // namespace qm::context

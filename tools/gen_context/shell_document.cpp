/*
 * Reads the shell's JSON configuration into a ShellDocument, checking each key's presence, type
 * and range and naming any bad key by its dotted path, such as
 * "bundle.macOS.dmg.windowSize.width". read_shell_document loads the file, parses it with
 * duplicate keys refused, and hands the tree to parse_shell_document, which fills one section
 * after another through the read_* helpers. Those helpers are built on small accessors that take
 * the parent's path so that each error can name the full key. The first failing key ends the run,
 * and read_shell_document prefixes its message with the file name. Component sections are kept as
 * raw JSON, but the updater's section is read once here with the updater's own reader so that its
 * mistakes fail the build.
 */
#include "shell_document.h"

#include <fstream>
#include <set>
#include <sstream>

#include "base/minisign.h"
#include "context/updater_settings.h"
#include "context/window_settings.h"

namespace qm::gen {
namespace {

using nlohmann::json;

// Top-level keys have an empty parent: ("", "hosts") gives "hosts", and ("hosts", "paymentHosts")
// gives "hosts.paymentHosts".
std::string join_path(std::string_view parent, std::string_view key)
{
    return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

// Message such as: key "version": expected a string, found number.
Error wrong_type(std::string_view path, std::string_view what, const json& value)
{
    return Error("key \"" + std::string(path) + "\": expected " + std::string(what) + ", found "
                 + value.type_name());
}

Error missing(std::string_view path, std::string_view what)
{
    return Error("key \"" + std::string(path) + "\": expected " + std::string(what) + ", found nothing");
}

// The member `key` of `object` (which lives at `parent`), or nullptr when absent.
const json* member(const json& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Absent and wrong-typed keys get different messages; the returned pointer points into `object`
// and is valid only while the parsed document lives.
Result<const json*> require_object(const json& object, std::string_view parent, std::string_view key)
{
    const json* value = member(object, key);
    if (!value)
        return missing(join_path(parent, key), "an object");
    if (!value->is_object())
        return wrong_type(join_path(parent, key), "an object", *value);
    return value;
}

// nullptr when the section is left out.
Result<const json*> optional_object(const json& object, std::string_view parent, std::string_view key,
                                    std::string_view what = "an object")
{
    // An absent section is a success with nullptr, but a present one that is not an object is an
    // error; `what` lets the caller describe the section in that message.
    const json* value = member(object, key);
    if (value && !value->is_object())
        return wrong_type(join_path(parent, key), what, *value);
    return value;
}

Result<std::string> require_string(const json& object, std::string_view parent, std::string_view key)
{
    const json* value = member(object, key);
    if (!value)
        return missing(join_path(parent, key), "a string");
    if (!value->is_string())
        return wrong_type(join_path(parent, key), "a string", *value);
    return value->get<std::string>();
}

Result<std::string> optional_string(const json& object, std::string_view parent, std::string_view key,
                                    std::string fallback)
{
    // The fallback applies only when the key is absent; a present key of another type, null
    // included, is reported as an error.
    if (!member(object, key))
        return fallback;
    return require_string(object, parent, key);
}

// Absent and null both give an empty optional; any other non-string is refused.
Result<std::optional<std::string>> nullable_string(const json& object, std::string_view parent, std::string_view key)
{
    const json* value = member(object, key);
    if (!value || value->is_null())
        return std::optional<std::string>{};
    if (!value->is_string())
        return wrong_type(join_path(parent, key), "a string or null", *value);
    return std::optional<std::string>{value->get<std::string>()};
}

Result<bool> optional_bool(const json& object, std::string_view parent, std::string_view key, bool fallback)
{
    const json* value = member(object, key);
    if (!value)
        return fallback;
    if (!value->is_boolean())
        return wrong_type(join_path(parent, key), "true or false", *value);
    return value->get<bool>();
}

Result<int64_t> require_integer(const json& object, std::string_view parent, std::string_view key, int64_t low,
                                int64_t high)
{
    // Both bounds are inclusive, and the message states the range.
    const std::string what = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    const json* value = member(object, key);
    if (!value)
        return missing(join_path(parent, key), what);
    // Only integer JSON numbers pass, so 1.5 or 3.0 is refused, as is an integer outside
    // low..high.
    if (!value->is_number_integer() || value->get<int64_t>() < low || value->get<int64_t>() > high)
        return wrong_type(join_path(parent, key), what, *value);
    return value->get<int64_t>();
}

Result<std::array<std::string, 3>> require_three_hosts(const json& object, std::string_view parent,
                                                       std::string_view key)
{
    const std::string path = join_path(parent, key);
    const json* value = member(object, key);
    if (!value)
        return missing(path, "an array of three host names");
    // Exactly three entries; two or four fail with the same message as a non-array.
    if (!value->is_array() || value->size() != 3)
        return wrong_type(path, "an array of three host names", *value);
    std::array<std::string, 3> hosts;
    for (size_t i = 0; i < 3; ++i) {
        const json& host = (*value)[i];
        // Each entry must be a non-empty string; the error names its index, such as
        // "hosts.authPopupHosts[1]".
        if (!host.is_string() || host.get_ref<const std::string&>().empty())
            return wrong_type(path + "[" + std::to_string(i) + "]", "a host name", host);
        hosts[i] = host.get<std::string>();
    }
    return hosts;
}

// The length includes the leading dot, so a length of 9 means a dot and eight more characters.
Result<std::string> require_suffix(const json& object, std::string_view parent, std::string_view key,
                                   size_t length)
{
    const std::string path = join_path(parent, key);
    auto suffix = require_string(object, parent, key);
    if (!suffix.ok())
        return suffix;
    // The size is checked before front() is read.
    if (suffix->size() != length || suffix->front() != '.')
        return Error("key \"" + path + "\": expected a dot and a domain, " + std::to_string(length)
                     + " characters in all, found \"" + *suffix + "\"");
    return suffix;
}

Result<HostSettings> read_hosts(const json& document)
{
    const json* hosts = QM_TRY(require_object(document, "", "hosts"));
    HostSettings settings;
    settings.auth_popup_hosts = QM_TRY(require_three_hosts(*hosts, "hosts", "authPopupHosts"));
    settings.popup_extra_hosts = QM_TRY(require_three_hosts(*hosts, "hosts", "popupExtraHosts"));
    settings.payment_hosts = QM_TRY(require_three_hosts(*hosts, "hosts", "paymentHosts"));
    // Read after paymentHosts because the check below compares it with the first payment host: a
    // first host "shop.abc" requires ".shop.abc", which is nine characters long.
    settings.payment_host_suffix = QM_TRY(require_suffix(*hosts, "hosts", "paymentHostSuffix", 9));
    settings.backend_host_suffix = QM_TRY(require_suffix(*hosts, "hosts", "backendHostSuffix", 12));
    // The payment suffix stands for the subdomains of the marketplace's own host.
    if (settings.payment_host_suffix != "." + settings.payment_hosts[0])
        return Error("key \"hosts.paymentHostSuffix\": expected \"." + settings.payment_hosts[0]
                     + "\" (a dot and the first payment host), found \"" + settings.payment_host_suffix + "\"");
    settings.popup_close_host = QM_TRY(require_string(*hosts, "hosts", "popupCloseHost"));
    // Only the length of this host is checked here; its content is taken as written.
    if (settings.popup_close_host.size() != 19)
        return Error("key \"hosts.popupCloseHost\": expected a host name of 19 characters, found \""
                     + settings.popup_close_host + "\"");
    return settings;
}

Result<std::vector<context::WindowSettings>> read_windows(const json& app)
{
    // The windows array may be left out, which gives no windows.
    const json* windows = member(app, "windows");
    if (!windows)
        return std::vector<context::WindowSettings>{};
    if (!windows->is_array())
        return wrong_type("app.windows", "an array of window descriptions", *windows);
    std::vector<context::WindowSettings> list;
    std::set<std::string> labels;
    for (size_t i = 0; i < windows->size(); ++i) {
        const std::string path = "app.windows[" + std::to_string(i) + "]";
        // Each entry goes through the context's own window parser, and its error is prefixed with
        // the entry's path, such as "app.windows[2]: ".
        auto window = context::parse_window_settings((*windows)[i]);
        if (!window.ok())
            return Error(path + ": " + window.error_message());
        // Labels must be unique; insert reports false for a label already seen.
        if (!labels.insert(window->label).second)
            return Error(path + ": a second window labelled \"" + window->label + "\"");
        list.push_back(std::move(window).value());
    }
    return list;
}

Result<context::SecuritySettings> read_security(const json& app)
{
    context::SecuritySettings security;
    // Without a security section, both CSP values stay empty in the default settings.
    const json* object = QM_TRY(optional_object(app, "app", "security"));
    if (!object)
        return security;
    security.csp = QM_TRY(nullable_string(*object, "app.security", "csp"));
    security.dev_csp = QM_TRY(nullable_string(*object, "app.security", "devCsp"));
    // The pattern may be left out, which counts as "plain"; every other value is refused.
    const std::string pattern = QM_TRY(optional_string(*object, "app.security", "pattern", "plain"));
    if (pattern != "plain")
        return Error("key \"app.security.pattern\": expected \"plain\", found \"" + pattern + "\"");
    return security;
}

Result<context::DiskImagePosition> read_position(const json& object, std::string_view parent, std::string_view key)
{
    const json* position = QM_TRY(require_object(object, parent, key));
    const std::string path = join_path(parent, key);
    // Each coordinate is bounded to the int32_t range, so the casts below lose nothing.
    const auto x = QM_TRY(require_integer(*position, path, "x", INT32_MIN, INT32_MAX));
    const auto y = QM_TRY(require_integer(*position, path, "y", INT32_MIN, INT32_MAX));
    return context::DiskImagePosition{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

Result<context::BundleSettings> read_bundle(const json& document)
{
    context::BundleSettings bundle;
    const json* object = QM_TRY(optional_object(document, "", "bundle"));
    if (!object)
        return bundle;
    // The icon list is optional, but when given, every entry must be a string.
    if (const json* icons = member(*object, "icon")) {
        if (!icons->is_array())
            return wrong_type("bundle.icon", "an array of paths", *icons);
        for (size_t i = 0; i < icons->size(); ++i) {
            if (!(*icons)[i].is_string())
                return wrong_type("bundle.icon[" + std::to_string(i) + "]", "a path", (*icons)[i]);
            bundle.icons.push_back((*icons)[i].get<std::string>());
        }
    }
    // Returning here without a macOS section keeps the icons already read.
    const json* macos = QM_TRY(optional_object(*object, "bundle", "macOS"));
    if (!macos)
        return bundle;
    // Absent macOS strings become empty strings.
    bundle.macos.minimum_system_version = QM_TRY(optional_string(*macos, "bundle.macOS", "minimumSystemVersion", ""));
    bundle.macos.bundle_version = QM_TRY(optional_string(*macos, "bundle.macOS", "bundleVersion", ""));
    bundle.macos.sdk_version = QM_TRY(optional_string(*macos, "bundle.macOS", "sdkVersion", ""));
    // The dmg subsection is optional, but once present, its windowSize and both positions are
    // required.
    if (member(*macos, "dmg")) {
        const json* dmg = QM_TRY(require_object(*macos, "bundle.macOS", "dmg"));
        const json* size = QM_TRY(require_object(*dmg, "bundle.macOS.dmg", "windowSize"));
        // The range 0..UINT32_MAX makes the cast lossless.
        bundle.macos.dmg.window_size.width = static_cast<uint32_t>(
            QM_TRY(require_integer(*size, "bundle.macOS.dmg.windowSize", "width", 0, UINT32_MAX)));
        bundle.macos.dmg.window_size.height = static_cast<uint32_t>(
            QM_TRY(require_integer(*size, "bundle.macOS.dmg.windowSize", "height", 0, UINT32_MAX)));
        bundle.macos.dmg.app_position = QM_TRY(read_position(*dmg, "bundle.macOS.dmg", "appPosition"));
        bundle.macos.dmg.application_folder_position =
            QM_TRY(read_position(*dmg, "bundle.macOS.dmg", "applicationFolderPosition"));
    }
    return bundle;
}

// The updater reads its section only when the program runs, and passes over keys it
// does not know: read it here with the updater's own reader, unknown keys refused, so
// that a misspelt flag or a malformed section fails the build.
Result<void> check_updater_section(const json& section)
{
    const std::string path = "components.updater";
    // Unknown keys are refused here so that a misspelt key fails now rather than being passed over
    // at run time.
    const auto settings = QM_TRY(context::read_updater_section(section, path, context::UnknownKeys::Refuse));
    // The endpoint list is checked against the chosen transport; a failure is reported under the
    // endpoints key.
    auto rule = context::check_endpoint_rule(settings.endpoints, settings.transport);
    if (!rule.ok())
        return Error("key \"" + path + ".endpoints\": " + rule.error_message());
    // Read as the signature check reads it, or else a key it cannot use would be found
    // only after a whole archive had been downloaded, at every check.
    auto key = base::check_minisign_public_key(settings.pubkey);
    if (!key.ok()) {
        return Error("key \"" + path + ".pubkey\": expected a minisign public key (its key file in base64), found \""
                     + settings.pubkey + "\": " + key.error_message());
    }
    return success();
}

Result<context::ComponentSettings> read_components(const json& document)
{
    context::ComponentSettings components;
    // The components section is optional; without it the settings hold no components.
    const json* object = QM_TRY(optional_object(document, "", "components", "an object of component sections"));
    if (!object)
        return components;
    // Every section is stored by name as raw JSON, the updater's included; only the updater's
    // content is checked below.
    for (const auto& [name, section] : object->items())
        components.emplace(name, section);
    if (const json* updater = member(*object, "updater"))
        QM_TRY_VOID(check_updater_section(*updater));
    return components;
}

} // namespace

Result<ShellDocument> parse_shell_document(const nlohmann::json& document)
{
    // Any top-level value other than an object, such as an array, is refused before any key is
    // read.
    if (!document.is_object())
        return Error(std::string("expected an object at the top, found ") + document.type_name());

    ShellDocument result;
    context::ShellConfig& config = result.config;
    config.product_name = QM_TRY(require_string(document, "", "productName"));
    // Read after productName because mainBinaryName falls back to it when absent.
    config.main_binary_name = QM_TRY(optional_string(document, "", "mainBinaryName", config.product_name));
    config.version = QM_TRY(require_string(document, "", "version"));
    // The version string must parse as a semantic version; both the text and the parsed form are
    // kept.
    auto version = base::SemVer::parse(config.version);
    if (!version.ok())
        return Error("key \"version\": expected a semantic version, found \"" + config.version + "\" ("
                     + version.error_message() + ")");
    result.version = std::move(version).value();
    config.identifier = QM_TRY(require_string(document, "", "identifier"));

    // The sections are read in a fixed order: app, build, bundle, components, package, hosts; the
    // first failing key is the one reported.
    const json* app = QM_TRY(require_object(document, "", "app"));
    config.app.windows = QM_TRY(read_windows(*app));
    config.app.security = QM_TRY(read_security(*app));
    config.app.page_wide_api = QM_TRY(optional_bool(*app, "app", "pageWideApi", false));

    const json* build = QM_TRY(require_object(document, "", "build"));
    config.build.frontend_dist = QM_TRY(require_string(*build, "build", "frontendDist"));
    config.bundle = QM_TRY(read_bundle(document));
    config.components = QM_TRY(read_components(document));

    const json* package = QM_TRY(require_object(document, "", "package"));
    result.package.short_name = QM_TRY(require_string(*package, "package", "name"));
    result.package.authors = QM_TRY(require_string(*package, "package", "authors"));
    result.package.description = QM_TRY(require_string(*package, "package", "description"));

    // The hosts section is required, and its checks run last.
    result.hosts = QM_TRY(read_hosts(document));
    return result;
}

Result<ShellDocument> read_shell_document(const std::filesystem::path& path)
{
    const std::string name = path.string();
    // Opened in binary mode so the text reaches the parser byte for byte.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Error(name + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    // bad() after the copy catches read errors that the open could not show.
    if (file.bad())
        return Error(name + ": cannot be read");
    // A key given twice in one object fails here, before any key is checked.
    auto document = context::parse_json_rejecting_duplicates(text.str());
    if (!document.ok())
        return Error(name + ": " + document.error_message());
    auto parsed = parse_shell_document(*document);
    // Every error gets the file's name in front, for example "config/shell.conf.json: key
    // \"version\": ...".
    if (!parsed.ok())
        return Error(name + ": " + parsed.error_message());
    return parsed;
}

} // namespace qm::gen

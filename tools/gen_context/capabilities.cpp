#include "capabilities.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/url_pattern.h"
#include "context/window_settings.h"
#include "cpp_emit.h"

namespace qm::gen {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using context::CapabilityTables;
using context::CommandGrant;
using context::CommandScope;
using context::GrantContext;
using context::ManifestMap;
using context::Permission;
using context::PermissionManifest;
using context::PermissionSet;

struct Document {
    std::string name; // as shown in errors: "config/manifests/http.json"
    json body;
};

Error document_error(const Document& document, std::string_view what)
{
    return Error(document.name + ": " + std::string(what));
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

Result<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error("cannot open the file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return Error("cannot read the file");
    return text.str();
}

// Every *.json file of one folder below the configuration, in name order.
Result<std::vector<Document>> read_documents(const fs::path& config_dir, std::string_view folder)
{
    const fs::path dir = config_dir / folder;
    const std::string shown_dir = config_dir.filename().string() + "/" + std::string(folder);
    std::error_code error;
    if (!fs::is_directory(dir, error))
        return Error(shown_dir + ": expected a folder of JSON documents");
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.path().extension() == ".json")
            paths.push_back(entry.path());
    if (error)
        return Error(shown_dir + ": " + error.message());
    std::sort(paths.begin(), paths.end());

    std::vector<Document> documents;
    for (const auto& path : paths) {
        Document document{shown_dir + "/" + path.filename().string(), {}};
        auto text = read_file(path);
        if (!text.ok())
            return document_error(document, text.error_message());
        // A repeated key would otherwise keep its last value without a word.
        auto body = context::parse_json_rejecting_duplicates(text.value());
        if (!body.ok())
            return document_error(document, "not valid JSON: " + body.error_message());
        document.body = std::move(body).value();
        if (!document.body.is_object())
            return document_error(document, "expected a JSON object at the top");
        documents.push_back(std::move(document));
    }
    return documents;
}

// Keys outside `known` are refused, so a misspelt field is not silently ignored.
Result<void> check_keys(const Document& document, const json& object, std::string_view where,
                        std::initializer_list<std::string_view> known)
{
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            std::string expected;
            for (auto name : known)
                expected += (expected.empty() ? "" : ", ") + in_quotes(name);
            return document_error(document, std::string(where) + ": unknown field " + in_quotes(key)
                                                + " (expected " + expected + ")");
        }
    }
    return success();
}

Result<std::string> text_field(const Document& document, const json& object, std::string_view where,
                               const char* field)
{
    auto found = object.find(field);
    if (found == object.end() || !found->is_string())
        return document_error(document, std::string(where) + ": expected a text " + in_quotes(field));
    return found->get<std::string>();
}

Result<std::vector<std::string>> text_list(const Document& document, const json& value, std::string_view where)
{
    if (!value.is_array())
        return document_error(document, std::string(where) + ": expected a list of texts");
    std::vector<std::string> texts;
    for (const auto& item : value) {
        if (!item.is_string())
            return document_error(document, std::string(where) + ": expected a list of texts, found " + item.dump());
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

Result<std::vector<std::string>> optional_text_list(const Document& document, const json& object,
                                                    std::string_view where, const char* field)
{
    auto found = object.find(field);
    if (found == object.end())
        return std::vector<std::string>{};
    return text_list(document, *found, std::string(where) + " " + in_quotes(field));
}

bool is_command_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

Result<void> check_command_names(const Document& document, const std::vector<std::string>& names,
                                 std::string_view where)
{
    for (const auto& name : names)
        if (!is_command_name(name))
            return document_error(document, std::string(where) + ": command " + in_quotes(name)
                                                + " must be lower-case letters and \"_\"");
    return success();
}

// Names travel into the generated source as plain literals: no control characters.
bool is_plain_text(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool is_identifier(std::string_view identifier)
{
    return !identifier.empty() && identifier.find(':') == std::string_view::npos && is_plain_text(identifier);
}

std::string hyphenated(std::string_view command)
{
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Each "url" member of a scope value must be a pattern the matcher handles.
Result<void> check_scope_urls(const Document& document, const std::vector<json>& values, std::string_view where)
{
    for (const auto& value : values) {
        if (!value.is_object() || !value.contains("url"))
            continue;
        const json& url = value["url"];
        if (!url.is_string())
            return document_error(document, std::string(where) + ": \"url\" must be a text, found " + url.dump());
        auto pattern = base::UrlPattern::parse(url.get<std::string>());
        if (!pattern.ok())
            return document_error(document, std::string(where) + ": " + pattern.error_message());
    }
    return success();
}

Result<std::vector<json>> scope_values(const Document& document, const json& value, std::string_view where)
{
    if (!value.is_array())
        return document_error(document, std::string(where) + ": expected a list of scope values");
    std::vector<json> values(value.begin(), value.end());
    QM_TRY_VOID(check_scope_urls(document, values, where));
    return values;
}

Result<PermissionSet> parse_set(const Document& document, const json& value, std::string_view where,
                                std::string identifier)
{
    if (!value.is_object())
        return document_error(document, std::string(where) + ": expected an object");
    PermissionSet set;
    set.identifier = std::move(identifier);
    if (auto description = value.find("description"); description != value.end()) {
        if (!description->is_string())
            return document_error(document, std::string(where) + ": \"description\" must be a text");
        set.description = description->get<std::string>();
    }
    auto members = value.find("members");
    if (members == value.end())
        return document_error(document, std::string(where) + ": expected a list \"members\"");
    set.members = QM_TRY(text_list(document, *members, std::string(where) + " \"members\""));
    for (const auto& member : set.members)
        if (member.empty() || !is_plain_text(member))
            return document_error(document, std::string(where) + ": a member is a non-empty name without control characters");
    return set;
}

// A permission written out in full (one that the command rule does not make).
Result<Permission> parse_permission(const Document& document, const json& value)
{
    if (!value.is_object())
        return document_error(document, "\"permissions\": expected objects");
    Permission permission;
    permission.identifier = QM_TRY(text_field(document, value, "permission", "identifier"));
    const std::string where = "permission " + in_quotes(permission.identifier);
    if (!is_identifier(permission.identifier))
        return document_error(document, where + ": an identifier is non-empty and holds no \":\"");
    QM_TRY_VOID(check_keys(document, value, where, {"identifier", "description", "commands", "scope", "version"}));
    if (auto description = value.find("description"); description != value.end()) {
        if (!description->is_string())
            return document_error(document, where + ": \"description\" must be a text");
        permission.description = description->get<std::string>();
    }
    if (auto commands = value.find("commands"); commands != value.end()) {
        if (!commands->is_object())
            return document_error(document, where + ": \"commands\" must be an object with \"allow\" and \"deny\"");
        QM_TRY_VOID(check_keys(document, *commands, where + " \"commands\"", {"allow", "deny"}));
        permission.commands_allow = QM_TRY(optional_text_list(document, *commands, where, "allow"));
        permission.commands_deny = QM_TRY(optional_text_list(document, *commands, where, "deny"));
        QM_TRY_VOID(check_command_names(document, permission.commands_allow, where));
        QM_TRY_VOID(check_command_names(document, permission.commands_deny, where));
    }
    if (auto scope = value.find("scope"); scope != value.end()) {
        if (!scope->is_object())
            return document_error(document, where + ": \"scope\" must be an object with \"allow\" and \"deny\"");
        QM_TRY_VOID(check_keys(document, *scope, where + " \"scope\"", {"allow", "deny"}));
        if (auto allow = scope->find("allow"); allow != scope->end())
            permission.scope_allow = QM_TRY(scope_values(document, *allow, where + " scope \"allow\""));
        if (auto deny = scope->find("deny"); deny != scope->end())
            permission.scope_deny = QM_TRY(scope_values(document, *deny, where + " scope \"deny\""));
    }
    if (auto version = value.find("version"); version != value.end()) {
        if (!version->is_number_unsigned() || version->get<std::uint64_t>() == 0)
            return document_error(document, where + ": \"version\" must be a positive whole number");
        permission.version = version->get<std::uint64_t>();
    }
    return permission;
}

Result<void> insert_permission(const Document& document, PermissionManifest& manifest, Permission permission)
{
    std::string key = permission.identifier;
    if (!manifest.permissions.emplace(key, std::move(permission)).second)
        return document_error(document, "permission " + in_quotes(key) + " is defined twice");
    return success();
}

Result<std::pair<std::string, PermissionManifest>> parse_manifest(const Document& document)
{
    const json& body = document.body;
    QM_TRY_VOID(check_keys(document, body, "manifest",
                           {"component", "commands", "defaultSet", "permissions", "permissionSets", "scopeSchema"}));
    std::string key = QM_TRY(text_field(document, body, "manifest", "component"));
    if (key.empty() || key.find('|') != std::string::npos || !is_plain_text(key))
        return document_error(document, "\"component\" must be a non-empty key without \"|\" or control characters");

    PermissionManifest manifest;
    // Two permissions per command: one that allows it and one that denies it.
    auto commands = QM_TRY(optional_text_list(document, body, "manifest", "commands"));
    QM_TRY_VOID(check_command_names(document, commands, "\"commands\""));
    for (const auto& command : commands) {
        Permission allow;
        allow.identifier = "allow-" + hyphenated(command);
        allow.commands_allow = {command};
        Permission deny;
        deny.identifier = "deny-" + hyphenated(command);
        deny.commands_deny = {command};
        QM_TRY_VOID(insert_permission(document, manifest, std::move(allow)));
        QM_TRY_VOID(insert_permission(document, manifest, std::move(deny)));
    }
    if (auto extra = body.find("permissions"); extra != body.end()) {
        if (!extra->is_array())
            return document_error(document, "\"permissions\": expected a list of permissions");
        for (const auto& value : *extra)
            QM_TRY_VOID(insert_permission(document, manifest, QM_TRY(parse_permission(document, value))));
    }
    if (auto defaults = body.find("defaultSet"); defaults != body.end()) {
        QM_TRY_VOID(check_keys(document, *defaults, "\"defaultSet\"", {"description", "members"}));
        manifest.default_set = QM_TRY(parse_set(document, *defaults, "\"defaultSet\"", "default"));
    }
    if (auto sets = body.find("permissionSets"); sets != body.end()) {
        if (!sets->is_array())
            return document_error(document, "\"permissionSets\": expected a list of sets");
        for (const auto& value : *sets) {
            std::string identifier = QM_TRY(text_field(document, value, "permission set", "identifier"));
            const std::string where = "permission set " + in_quotes(identifier);
            if (!is_identifier(identifier) || identifier == "default")
                return document_error(document, where + ": needs an identifier without \":\" other than \"default\"");
            QM_TRY_VOID(check_keys(document, value, where, {"identifier", "description", "members"}));
            PermissionSet set = QM_TRY(parse_set(document, value, where, identifier));
            if (manifest.permissions.contains(identifier)
                || !manifest.permission_sets.emplace(identifier, std::move(set)).second)
                return document_error(document, where + ": the identifier is already taken");
        }
    }
    if (auto schema = body.find("scopeSchema"); schema != body.end())
        manifest.scope_schema = *schema;
    return std::pair{std::move(key), std::move(manifest)};
}

// What a reference expands to: permissions, each with the key of its manifest.
struct Expanded {
    std::string key;
    const Permission* permission;
};

std::string component_name(std::string_view manifest_key)
{
    constexpr std::string_view core_prefix = "core:";
    if (manifest_key.starts_with(core_prefix))
        manifest_key.remove_prefix(core_prefix.size());
    return std::string(manifest_key);
}

Result<void> expand_reference(const ManifestMap& manifests, std::string_view key, std::string_view identifier,
                              std::vector<Expanded>& out, int depth);

Result<void> expand_members(const ManifestMap& manifests, std::string_view key, const PermissionSet& set,
                            std::vector<Expanded>& out, int depth)
{
    for (const auto& member : set.members) {
        if (auto reference = context::split_qualified_reference(member))
            QM_TRY_VOID(expand_reference(manifests, reference->key, reference->identifier, out, depth + 1));
        else
            QM_TRY_VOID(expand_reference(manifests, key, member, out, depth + 1));
    }
    return success();
}

Result<void> expand_reference(const ManifestMap& manifests, std::string_view key, std::string_view identifier,
                              std::vector<Expanded>& out, int depth)
{
    const std::string reference = std::string(key) + ":" + std::string(identifier);
    if (depth > 16)
        return Error("permission sets nest too deep at " + in_quotes(reference) + " (a set that names itself?)");
    const PermissionManifest* manifest = manifests.find(key);
    if (!manifest)
        return Error(in_quotes(reference) + " names no known manifest " + in_quotes(key));
    if (const PermissionSet* defaults = manifest->default_permission_set(); defaults && defaults->identifier == identifier)
        return expand_members(manifests, key, *defaults, out, depth);
    if (const Permission* permission = manifest->permission(identifier)) {
        out.push_back({std::string(key), permission});
        return success();
    }
    if (const PermissionSet* set = manifest->named_set(identifier))
        return expand_members(manifests, key, *set, out, depth);
    return Error(in_quotes(reference) + ": the manifest " + in_quotes(key) + " has no permission or set "
                 + in_quotes(identifier));
}

Result<ManifestMap> load_manifests(const fs::path& config_dir)
{
    ManifestMap manifests;
    auto documents = QM_TRY(read_documents(config_dir, "manifests"));
    std::vector<std::pair<std::string, const Document*>> origins;
    for (const auto& document : documents) {
        auto [key, manifest] = QM_TRY(parse_manifest(document));
        if (!manifests.insert(key, std::move(manifest)))
            return document_error(document, "the component " + in_quotes(key) + " has a manifest already");
        origins.emplace_back(key, &document);
    }
    // Every set member must name something, so a capability that takes a set in
    // cannot fail on it later.
    for (const auto& [key, document] : origins) {
        const PermissionManifest* manifest = manifests.find(key);
        std::vector<const PermissionSet*> sets;
        if (manifest->default_set)
            sets.push_back(&*manifest->default_set);
        for (const auto& [identifier, set] : manifest->permission_sets)
            sets.push_back(&set);
        for (const PermissionSet* set : sets) {
            std::vector<Expanded> ignored;
            auto expanded = expand_members(manifests, key, *set, ignored, 0);
            if (!expanded.ok())
                return document_error(*document, "set " + in_quotes(set->identifier) + ": " + expanded.error_message());
        }
    }
    return manifests;
}

Result<std::vector<base::Glob>> label_patterns(const Document& document, const json& body, const char* field)
{
    auto texts = QM_TRY(optional_text_list(document, body, "capability", field));
    std::vector<base::Glob> patterns;
    for (const auto& text : texts) {
        if (!is_plain_text(text))
            return document_error(document, std::string(field) + " pattern " + in_quotes(text) + ": control characters are not allowed");
        auto compiled = base::Glob::compile(text);
        if (auto* error = std::get_if<base::GlobError>(&compiled))
            return document_error(document, std::string(field) + " pattern " + in_quotes(text) + ": " + error->msg
                                                + " at byte " + std::to_string(error->pos));
        patterns.push_back(std::get<base::Glob>(std::move(compiled)));
    }
    return patterns;
}

Result<std::vector<GrantContext>> grant_contexts(const Document& document, const json& body)
{
    auto context = body.find("context");
    if (context == body.end() || *context == "local")
        return std::vector<GrantContext>{GrantContext::local()};
    if (*context != "remote")
        return document_error(document, "\"context\" must be \"local\" or \"remote\"");
    auto urls = QM_TRY(optional_text_list(document, body, "capability", "remoteUrls"));
    if (urls.empty())
        return document_error(document, "a remote capability needs the page URL patterns in \"remoteUrls\"");
    std::vector<GrantContext> contexts;
    for (const auto& url : urls) {
        auto pattern = base::UrlPattern::parse(url);
        if (!pattern.ok())
            return document_error(document, "\"remoteUrls\": " + pattern.error_message());
        contexts.push_back(GrantContext::remote(std::move(pattern).value()));
    }
    return contexts;
}

// An entry's "allow" or "deny": a list of values, or the name of one of the
// document's scope sets.
Result<std::vector<json>> entry_scope(const Document& document, const json& scope_sets, const json& entry,
                                      const char* field, std::string_view where)
{
    auto found = entry.find(field);
    if (found == entry.end())
        return std::vector<json>{};
    const std::string label = std::string(where) + " " + in_quotes(field);
    if (found->is_string()) {
        auto set = scope_sets.find(found->get<std::string>());
        if (set == scope_sets.end())
            return document_error(document, label + ": no scope set " + found->dump() + " in \"scopeSets\"");
        return scope_values(document, *set, label);
    }
    return scope_values(document, *found, label);
}

struct ScopeNumbering {
    std::uint64_t next_id = 1;
};

Result<void> apply_capability(const Document& document, const ManifestMap& manifests, CapabilityTables& tables,
                              ScopeNumbering& numbering)
{
    const json& body = document.body;
    QM_TRY_VOID(check_keys(document, body, "capability",
                           {"identifier", "description", "windows", "webviews", "context", "remoteUrls",
                            "scopeSets", "permissions"}));
    QM_TRY_VOID(text_field(document, body, "capability", "identifier"));
    auto windows = QM_TRY(label_patterns(document, body, "windows"));
    auto webviews = QM_TRY(label_patterns(document, body, "webviews"));
    if (windows.empty() && webviews.empty())
        return document_error(document, "a capability needs \"windows\" or \"webviews\" to apply to");
    auto contexts = QM_TRY(grant_contexts(document, body));
    json scope_sets = body.value("scopeSets", json::object());
    if (!scope_sets.is_object())
        return document_error(document, "\"scopeSets\" must be an object of named lists");

    auto entries = body.find("permissions");
    if (entries == body.end() || !entries->is_array())
        return document_error(document, "expected a list \"permissions\"");
    for (const auto& entry : *entries) {
        std::string reference;
        std::vector<json> allow, deny;
        if (entry.is_string()) {
            reference = entry.get<std::string>();
        } else if (entry.is_object()) {
            reference = QM_TRY(text_field(document, entry, "permission entry", "identifier"));
            const std::string where = "permission " + in_quotes(reference);
            QM_TRY_VOID(check_keys(document, entry, where, {"identifier", "allow", "deny"}));
            allow = QM_TRY(entry_scope(document, scope_sets, entry, "allow", where));
            deny = QM_TRY(entry_scope(document, scope_sets, entry, "deny", where));
        } else {
            return document_error(document, "a permission entry is a text or an object, found " + entry.dump());
        }
        auto split = context::split_qualified_reference(reference);
        if (!split)
            return document_error(document, "permission " + in_quotes(reference)
                                                + " must name its component, as in \"core:app:default\"");
        std::vector<Expanded> expanded;
        auto found = expand_reference(manifests, split->key, split->identifier, expanded, 0);
        if (!found.ok())
            return document_error(document, found.error_message());

        for (const auto& [key, permission] : expanded) {
            const std::string component = component_name(key);
            CommandScope scope{allow, deny};
            if (permission->scope_allow)
                scope.allow.insert(scope.allow.end(), permission->scope_allow->begin(), permission->scope_allow->end());
            if (permission->scope_deny)
                scope.deny.insert(scope.deny.end(), permission->scope_deny->begin(), permission->scope_deny->end());
            const bool scoped = !scope.allow.empty() || !scope.deny.empty();

            if (permission->commands_allow.empty() && permission->commands_deny.empty()) {
                // Scope values without commands hold for every command of the component.
                if (scoped) {
                    CommandScope& wide = tables.component_scopes[component];
                    wide.allow.insert(wide.allow.end(), scope.allow.begin(), scope.allow.end());
                    wide.deny.insert(wide.deny.end(), scope.deny.begin(), scope.deny.end());
                }
                continue;
            }
            std::optional<std::uint64_t> scope_id;
            if (scoped) {
                scope_id = numbering.next_id++;
                tables.scopes.emplace(*scope_id, std::move(scope));
            }
            for (const auto& grant_context : contexts) {
                CommandGrant grant{grant_context, windows, webviews, scope_id};
                for (const auto& command : permission->commands_allow)
                    tables.allowed["plugin:" + component + "|" + command].push_back(grant);
                for (const auto& command : permission->commands_deny)
                    tables.denied["plugin:" + component + "|" + command].push_back(grant);
            }
        }
    }
    return success();
}

// ---- writing the tables out as C++ -------------------------------------------

std::string cpp_json_list(const std::vector<json>& values)
{
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + cpp_json_expression(values[i]);
    return out + "}";
}

std::string cpp_string_list(const std::vector<std::string>& texts)
{
    std::string out = "{";
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i ? ", " : "") + cpp_string_literal(texts[i]);
    return out + "}";
}

template <typename Patterns>
std::string cpp_pattern_list(const Patterns& patterns)
{
    std::string out = "{";
    for (std::size_t i = 0; i < patterns.size(); ++i)
        out += (i ? ", " : "") + cpp_string_literal(patterns[i].text());
    return out + "}";
}

const char* const SOURCE_PRELUDE = R"cpp(// Generated by gen_context from config/manifests and config/capabilities.
// Do not edit: change the documents and rebuild.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glob.h"
#include "base/url_pattern.h"
#include "context/window_settings.h"
#include "context/capability_tables.h"
#include "context/window_pattern_error.h"

namespace @NS@ {
qm::context::CapabilityTables build_capability_tables();
}

namespace {

using qm::context::CommandGrant;
using qm::context::CommandScope;
using qm::context::GrantContext;
using qm::context::GrantMap;
using qm::context::Permission;
using qm::context::PermissionManifest;
using qm::context::PermissionSet;

Permission permission(const char* identifier, std::vector<std::string> allow, std::vector<std::string> deny)
{
    Permission made;
    made.identifier = identifier;
    made.commands_allow = std::move(allow);
    made.commands_deny = std::move(deny);
    return made;
}

void add(PermissionManifest& manifest, Permission permission)
{
    std::string key = permission.identifier;
    manifest.permissions.emplace(std::move(key), std::move(permission));
}

PermissionSet permission_set(const char* identifier, std::string_view description, std::vector<std::string> members)
{
    return PermissionSet{identifier, std::string(description), std::move(members)};
}

// Label patterns were checked when the shell was built; one that still fails
// to compile here means a broken build, and construction stops.
qm::base::Glob label_pattern(const char* text, qm::context::SourcePosition where = qm::context::SourcePosition::current())
{
    auto compiled = qm::base::Glob::compile(text);
    if (auto* error = std::get_if<qm::base::GlobError>(&compiled))
        qm::context::report_construction_failure(
            qm::context::format_pattern_error(qm::context::WindowPatternError{error->pos, error->msg}), where);
    return std::get<qm::base::Glob>(std::move(compiled));
}

std::vector<qm::base::Glob> label_patterns(std::initializer_list<const char*> texts,
                                           qm::context::SourcePosition where = qm::context::SourcePosition::current())
{
    std::vector<qm::base::Glob> patterns;
    patterns.reserve(texts.size());
    for (const char* text : texts)
        patterns.push_back(label_pattern(text, where));
    return patterns;
}

[[maybe_unused]] GrantContext local() { return GrantContext::local(); }

[[maybe_unused]] GrantContext remote(const char* url, qm::context::SourcePosition where = qm::context::SourcePosition::current())
{
    return GrantContext::remote(qm::context::expect_built(qm::base::UrlPattern::parse(url), where));
}

void grant(GrantMap& map, const char* key, GrantContext context, std::vector<qm::base::Glob> windows,
           std::vector<qm::base::Glob> webviews, std::optional<std::uint64_t> scope_id)
{
    map[key].push_back(CommandGrant{std::move(context), std::move(windows), std::move(webviews), scope_id});
}

)cpp";

void write_manifest(std::ostream& out, std::size_t index, const PermissionManifest& manifest)
{
    out << "PermissionManifest manifest_" << index << "()\n{\n    PermissionManifest manifest;\n";
    if (const PermissionSet* defaults = manifest.default_permission_set())
        out << "    manifest.default_set = permission_set(" << cpp_string_literal(defaults->identifier) << ", "
            << cpp_string_view(defaults->description) << ", " << cpp_string_list(defaults->members) << ");\n";
    for (const auto& [identifier, permission] : manifest.permissions) {
        const bool plain = !permission.description && !permission.scope_allow && !permission.scope_deny
            && !permission.platforms && !permission.version;
        const std::string made = "permission(" + cpp_string_literal(identifier) + ", "
            + cpp_string_list(permission.commands_allow) + ", " + cpp_string_list(permission.commands_deny) + ")";
        if (plain) {
            out << "    add(manifest, " << made << ");\n";
            continue;
        }
        out << "    {\n        Permission full = " << made << ";\n";
        if (permission.description)
            out << "        full.description = std::string(" << cpp_string_view(*permission.description) << ");\n";
        if (permission.scope_allow)
            out << "        full.scope_allow = std::vector<nlohmann::json>" << cpp_json_list(*permission.scope_allow) << ";\n";
        if (permission.scope_deny)
            out << "        full.scope_deny = std::vector<nlohmann::json>" << cpp_json_list(*permission.scope_deny) << ";\n";
        if (permission.platforms) {
            out << "        full.platforms = std::vector<std::uint8_t>{";
            for (std::size_t i = 0; i < permission.platforms->size(); ++i)
                out << (i ? ", " : "") << unsigned((*permission.platforms)[i]);
            out << "};\n";
        }
        if (permission.version)
            out << "        full.version = std::uint64_t{" << *permission.version << "u};\n";
        out << "        add(manifest, std::move(full));\n    }\n";
    }
    for (const auto& [identifier, set] : manifest.permission_sets)
        out << "    manifest.permission_sets.emplace(" << cpp_string_literal(identifier) << ", permission_set("
            << cpp_string_literal(set.identifier) << ", " << cpp_string_view(set.description) << ", "
            << cpp_string_list(set.members) << "));\n";
    if (manifest.scope_schema)
        out << "    manifest.scope_schema = " << cpp_json_expression(*manifest.scope_schema) << ";\n";
    out << "    return manifest;\n}\n\n";
}

void write_grants(std::ostream& out, const char* map, const context::GrantMap& grants)
{
    for (const auto& [key, list] : grants) {
        for (const auto& grant : list) {
            out << "    grant(tables." << map << ", " << cpp_string_literal(key) << ", ";
            if (const base::UrlPattern* url = grant.context.url())
                out << "remote(" << cpp_string_literal(url->text()) << ")";
            else
                out << "local()";
            out << ", label_patterns(" << cpp_pattern_list(grant.windows) << "), label_patterns("
                << cpp_pattern_list(grant.webviews) << "), ";
            if (grant.scope_id)
                out << "std::uint64_t{" << *grant.scope_id << "u}";
            else
                out << "std::nullopt";
            out << ");\n";
        }
    }
}

void write_scope(std::ostream& out, const CommandScope& scope)
{
    out << "CommandScope{std::vector<nlohmann::json>" << cpp_json_list(scope.allow)
        << ", std::vector<nlohmann::json>" << cpp_json_list(scope.deny) << "}";
}

} // namespace

Result<context::CapabilityTables> load_capability_tables(const fs::path& config_dir)
{
    CapabilityTables tables;
    tables.manifests = QM_TRY(load_manifests(config_dir));
    auto capabilities = QM_TRY(read_documents(config_dir, "capabilities"));
    ScopeNumbering numbering;
    for (const auto& document : capabilities)
        QM_TRY_VOID(apply_capability(document, tables.manifests, tables, numbering));
    tables.app_manifest_present = false; // the shell declares no permissions of its own
    tables.build_scope_state_cache();
    return tables;
}

std::string capability_tables_source(const context::CapabilityTables& tables, std::string_view ns)
{
    std::ostringstream out;
    std::string prelude = SOURCE_PRELUDE;
    prelude.replace(prelude.find("@NS@"), 4, ns);
    out << prelude;
    std::size_t index = 0;
    for (const auto& [key, manifest] : tables.manifests)
        write_manifest(out, index++, manifest);
    out << "} // namespace\n\nqm::context::CapabilityTables " << ns << "::build_capability_tables()\n{\n"
        << "    qm::context::CapabilityTables tables;\n";
    index = 0;
    for (const auto& [key, manifest] : tables.manifests)
        out << "    tables.manifests.insert(" << cpp_string_literal(key) << ", manifest_" << index++ << "());\n";
    write_grants(out, "allowed", tables.allowed);
    write_grants(out, "denied", tables.denied);
    for (const auto& [id, scope] : tables.scopes) {
        out << "    tables.scopes.emplace(std::uint64_t{" << id << "u}, ";
        write_scope(out, scope);
        out << ");\n";
    }
    for (const auto& [component, scope] : tables.component_scopes) {
        out << "    tables.component_scopes.emplace(" << cpp_string_literal(component) << ", ";
        write_scope(out, scope);
        out << ");\n";
    }
    out << "    tables.app_manifest_present = " << (tables.app_manifest_present ? "true" : "false") << ";\n"
        << "    tables.build_scope_state_cache();\n"
        << "    return tables;\n}\n";
    return out.str();
}

Result<std::string> generate_capability_tables_source(const fs::path& config_dir)
{
    auto tables = QM_TRY(load_capability_tables(config_dir));
    return capability_tables_source(tables);
}

} // namespace qm::gen

#pragma once
// Permission manifests: for each component that offers commands to the page, the
// catalogue of permissions a capability can name, its default set and any named
// sets. Built once from constants and read-only afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::context {

// Text-keyed tables iterate in byte order and look up without building a std::string.
template <typename Value>
using TextMap = std::map<std::string, Value, std::less<>>;

struct Permission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;
    std::optional<std::vector<std::uint8_t>> platforms;
    std::optional<std::uint64_t> version; // never 0 when present

    bool operator==(const Permission&) const = default;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members; // stored order, not byte order

    bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    TextMap<Permission> permissions;
    TextMap<PermissionSet> permission_sets;
    std::optional<nlohmann::json> scope_schema;

    // Exact identifier match: "allow-remove" finds the permission for `remove` only.
    const Permission* permission(std::string_view identifier) const;
    const PermissionSet* default_permission_set() const;
    const PermissionSet* named_set(std::string_view identifier) const;
    const nlohmann::json* global_scope_schema() const;
};

// "core:app:default" names the entry "default" of the manifest "core:app".
// Identifiers hold no colon, so the last colon separates the two parts.
struct QualifiedReference {
    std::string_view key;
    std::string_view identifier;

    bool operator==(const QualifiedReference&) const = default;
};
std::optional<QualifiedReference> split_qualified_reference(std::string_view reference);

// What a qualified reference names inside its manifest.
using ManifestEntry = std::variant<const PermissionSet*, const Permission*>;

class ManifestMap {
public:
    using Map = TextMap<PermissionManifest>;

    // Returns false (and keeps the earlier entry) when the key is already present.
    bool insert(std::string key, PermissionManifest manifest);

    const PermissionManifest* find(std::string_view key) const;
    // All manifests, in ascending byte order of their keys.
    const Map& all() const { return m_manifests; }
    Map::const_iterator begin() const { return m_manifests.begin(); }
    Map::const_iterator end() const { return m_manifests.end(); }
    std::size_t size() const { return m_manifests.size(); }

    // The identifier of the default set names the default set; any other names the
    // permission or named set bearing it. Nothing when either part is unknown.
    std::optional<ManifestEntry> resolve(std::string_view qualified_reference) const;

private:
    Map m_manifests;
};

} // namespace qm::context

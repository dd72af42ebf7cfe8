/*
 * Lookup helpers over permission manifests. Each accessor returns a pointer into the manifest's
 * own maps or optionals, or nullptr when nothing is stored. ManifestMap::resolve splits a
 * qualified reference, finds the manifest by its key part, then tries those accessors in a fixed
 * order. Every returned pointer stays valid only as long as the manifest that owns it.
 */
#include "context/manifest.h"

namespace qm::context {

const Permission* PermissionManifest::permission(std::string_view identifier) const
{
    auto found = permissions.find(identifier);
    return found == permissions.end() ? nullptr : &found->second;
}

const PermissionSet* PermissionManifest::default_permission_set() const
{
    return default_set ? &*default_set : nullptr;
}

const PermissionSet* PermissionManifest::named_set(std::string_view identifier) const
{
    auto found = permission_sets.find(identifier);
    return found == permission_sets.end() ? nullptr : &found->second;
}

const nlohmann::json* PermissionManifest::global_scope_schema() const
{
    return scope_schema ? &*scope_schema : nullptr;
}

// Splits at the last colon, so "core:app:default" gives key "core:app" and identifier "default".
// Both views borrow from `reference`, and either part may be empty, as with "x:".
std::optional<QualifiedReference> split_qualified_reference(std::string_view reference)
{
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return QualifiedReference{reference.substr(0, colon), reference.substr(colon + 1)};
}

bool ManifestMap::insert(std::string key, PermissionManifest manifest)
{
    // emplace leaves an existing entry untouched, and .second reports whether the new one went in.
    return m_manifests.emplace(std::move(key), std::move(manifest)).second;
}

const PermissionManifest* ManifestMap::find(std::string_view key) const
{
    auto found = m_manifests.find(key);
    return found == m_manifests.end() ? nullptr : &found->second;
}

// The default set wins when its identifier matches. After that come plain permissions, then named
// sets, so an identifier shared by a permission and a named set resolves to the permission.
std::optional<ManifestEntry> ManifestMap::resolve(std::string_view qualified_reference) const
{
    auto reference = split_qualified_reference(qualified_reference);
    if (!reference)
        return std::nullopt;
    const PermissionManifest* manifest = find(reference->key);
    if (!manifest)
        return std::nullopt;
    if (const PermissionSet* defaults = manifest->default_permission_set();
        defaults && defaults->identifier == reference->identifier)
        return ManifestEntry{defaults};
    if (const Permission* permission = manifest->permission(reference->identifier))
        return ManifestEntry{permission};
    if (const PermissionSet* set = manifest->named_set(reference->identifier))
        return ManifestEntry{set};
    return std::nullopt;
}

} // namespace qm::context

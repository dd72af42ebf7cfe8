#pragma once
// The resolved access tables: which command may be called from which page of
// which window, and which URL scopes the command's component must respect.
// Built once at start-up; only the scope state cache changes afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glob.h"
#include "base/result.h"
#include "base/url_pattern.h"
#include "context/manifest.h"

namespace qm::context {

enum class GrantContextKind { Local, Remote };

// Local grants serve only pages the bridge counts as local; remote grants serve
// only pages whose URL matches the pattern.
class GrantContext {
public:
    static GrantContext local() { return GrantContext{}; }
    static GrantContext remote(base::UrlPattern url) { return GrantContext{std::move(url)}; }

    GrantContextKind kind() const { return m_url ? GrantContextKind::Remote : GrantContextKind::Local; }
    // The page URL pattern of a remote grant; nullptr for a local one.
    const base::UrlPattern* url() const { return m_url ? &*m_url : nullptr; }

private:
    GrantContext() = default;
    explicit GrantContext(base::UrlPattern url) : m_url(std::move(url)) {}

    std::optional<base::UrlPattern> m_url;
};

struct CommandGrant {
    GrantContext context = GrantContext::local();
    std::vector<base::Glob> windows;  // matched against the calling window's label
    std::vector<base::Glob> webviews; // matched against the calling web view's label
    std::optional<std::uint64_t> scope_id;
};

struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny; // wins over allow

    bool operator==(const CommandScope&) const = default;
};

// One slot of the scope state cache: a component's parsed form of a scope's
// values, stored on first use and kept for the run. Values are told apart by their
// type and a name, so the component-wide slot can hold one entry per component.
class ScopeState {
public:
    // Returns the stored value of type T under `name`, building it with `make`
    // (returning Result<T>) on first use. A failed build stores nothing.
    template <typename T, typename Make>
    Result<std::shared_ptr<const T>> get_or_try_insert(std::string_view name, Make&& make)
    {
        std::lock_guard lock(m_mutex);
        Key key{std::type_index(typeid(T)), std::string(name)};
        auto found = m_values.find(key);
        if (found != m_values.end())
            return std::static_pointer_cast<const T>(found->second);
        Result<T> made = make();
        if (!made.ok())
            return made.error();
        auto stored = std::make_shared<const T>(std::move(made).value());
        m_values.emplace(std::move(key), stored);
        return std::shared_ptr<const T>(stored);
    }
    template <typename T, typename Make>
    Result<std::shared_ptr<const T>> get_or_try_insert(Make&& make)
    {
        return get_or_try_insert<T>(std::string_view{}, std::forward<Make>(make));
    }

    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_values.size();
    }
    bool empty() const { return size() == 0; }

private:
    using Key = std::pair<std::type_index, std::string>;

    mutable std::mutex m_mutex;
    std::map<Key, std::shared_ptr<const void>> m_values;
};

class ScopeStateCache {
public:
    // Only the component-wide slot.
    ScopeStateCache();
    // One empty slot per scope id, plus the component-wide slot.
    explicit ScopeStateCache(const std::vector<std::uint64_t>& scope_ids);

    ScopeState* slot(std::uint64_t scope_id) const;
    ScopeState& component_slot() const { return *m_component; }
    std::vector<std::uint64_t> ids() const;
    std::size_t slot_count() const { return m_slots.size(); }

private:
    std::map<std::uint64_t, std::unique_ptr<ScopeState>> m_slots;
    std::unique_ptr<ScopeState> m_component;
};

using GrantMap = TextMap<std::vector<CommandGrant>>;

struct CapabilityTables {
    ManifestMap manifests;
    GrantMap allowed;
    GrantMap denied;
    std::map<std::uint64_t, CommandScope> scopes;
    TextMap<CommandScope> component_scopes;
    ScopeStateCache scope_states;
    // When true, the shell's own commands need a grant even from a local page.
    bool app_manifest_present = false;

    // Builds the scope state cache from the scope table's ids; call once the
    // scope table is complete.
    void build_scope_state_cache();
};

} // namespace qm::context

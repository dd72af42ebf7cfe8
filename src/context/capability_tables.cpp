/*
 * Sets up the scope state cache: both constructors make the component-wide slot, and the list
 * constructor adds one empty slot per scope id. ids returns them in ascending order, as the map
 * keeps them.
 */
#include "context/capability_tables.h"

namespace qm::context {

ScopeStateCache::ScopeStateCache()
    : m_component(std::make_unique<ScopeState>())
{
}

ScopeStateCache::ScopeStateCache(const std::vector<std::uint64_t>& scope_ids)
    : ScopeStateCache()
{
    for (std::uint64_t id : scope_ids)
        m_slots.emplace(id, std::make_unique<ScopeState>());
}

ScopeState* ScopeStateCache::slot(std::uint64_t scope_id) const
{
    auto found = m_slots.find(scope_id);
    return found == m_slots.end() ? nullptr : found->second.get();
}

std::vector<std::uint64_t> ScopeStateCache::ids() const
{
    std::vector<std::uint64_t> ids;
    ids.reserve(m_slots.size());
    for (const auto& [id, slot] : m_slots)
        ids.push_back(id);
    return ids;
}

void CapabilityTables::build_scope_state_cache()
{
    std::vector<std::uint64_t> ids;
    ids.reserve(scopes.size());
    for (const auto& [id, scope] : scopes)
        ids.push_back(id);
    // Replaces the whole cache, so values stored earlier, the component-wide slot's included, are
    // dropped.
    scope_states = ScopeStateCache(ids);
}

} // namespace qm::context

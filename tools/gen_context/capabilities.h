#pragma once
// Build-time step for the access tables: reads the permission manifests
// (config/manifests/*.json) and capability documents (config/capabilities/*.json),
// resolves them into CapabilityTables, and writes those tables out as C++ source
// that rebuilds them from constants at start-up.

#include <filesystem>
#include <string>

#include "base/result.h"
#include "context/capability_tables.h"

namespace qm::gen {

// Resolves the documents below `config_dir`. Any document that cannot be read, an
// unknown manifest, permission or scope set, a label pattern that does not compile
// or a URL pattern the matcher cannot handle is an error naming the document.
Result<context::CapabilityTables> load_capability_tables(const std::filesystem::path& config_dir);

// C++ source defining `qm::context::CapabilityTables <ns>::build_capability_tables()`
// (ns is qm::generated for the shell), which rebuilds `tables` with an empty scope
// state cache, one slot per scope id.
std::string capability_tables_source(const context::CapabilityTables& tables,
                                     std::string_view ns = "qm::generated");

// Both steps together.
Result<std::string> generate_capability_tables_source(const std::filesystem::path& config_dir);

} // namespace qm::gen

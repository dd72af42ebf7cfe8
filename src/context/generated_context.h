#pragma once
// What the build-time generator defines (library qm_generated, or the library a
// qm_generate_context() call names): the constructor of the shell's context and
// the embedded asset table it is handed. The host tables are in the generated
// header "shell_hosts.h".

#include "context/asset_table.h"
#include "context/capability_tables.h"
#include "context/shell_context.h"

#include <string_view>

namespace qm::generated {

// An executable built with a generated context holds this text followed by the
// build's version and a NUL byte (its debug data may repeat it): the release tool
// reads a built bundle's version there without running it.
inline constexpr std::string_view BUNDLE_VERSION_MARKER = "qm-bundle-version=";

// Builds the context from the compiled-in constants. A constant that does not
// convert ends the process (see report_construction_failure); no error returns.
qm::context::ShellContext build_context(qm::context::AssetTable asset_table);

qm::context::AssetTable embedded_asset_table();

qm::context::CapabilityTables build_capability_tables();

} // namespace qm::generated

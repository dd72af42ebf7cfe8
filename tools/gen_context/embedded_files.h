#pragma once
// The generated files besides the access tables: the context constructor, the
// asset table, the host tables and the window icon.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell_document.h"

namespace qm::gen {

inline constexpr uint32_t ICON_SIDE = 1024;

struct Asset {
    std::string path;             // "/index.html"
    std::vector<uint8_t> content; // as in the folder
};

// Every regular file below `folder`, keyed "/" + its relative path, in byte order.
Result<std::vector<Asset>> collect_assets(const std::filesystem::path& folder);

// Brotli at its best quality; any valid stream would do.
Result<std::vector<uint8_t>> brotli_compress(const std::vector<uint8_t>& content);

// Source of asset_table.cpp: qm::generated::embedded_asset_table().
Result<std::string> asset_table_source(const std::vector<Asset>& assets);

// The icon's pixels, 1024 by 1024, as red, green, blue, alpha bytes.
Result<std::vector<uint8_t>> decode_icon_png(const std::filesystem::path& png);

// Source that embeds the raw pixel file in place (no copy into the compiler's memory).
std::string icon_source(const std::filesystem::path& rgba_file);

// Source of shell_hosts.h.
std::string shell_hosts_header(const HostSettings& hosts);

// Source of shell_context.cpp: qm::generated::build_context(AssetTable).
std::string shell_context_source(const ShellDocument& document);

} // namespace qm::gen

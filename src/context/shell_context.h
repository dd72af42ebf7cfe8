#pragma once
// Everything the shell knows before it opens a window, built once at start-up
// from build-time constants and kept for the life of the application.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "context/asset_table.h"
#include "context/capability_tables.h"
#include "context/shell_config.h"

namespace qm::context {

// An RGBA image (red, green, blue, alpha; 4 bytes a pixel) whose pixels live in
// the shell's constant data: referenced, never copied or freed.
struct WindowIcon {
    const uint8_t* rgba = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;

    std::span<const uint8_t> pixels() const { return {rgba, size_t{width} * height * 4}; }
};

struct ShellPackage {
    std::string name; // the product name
    base::SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view short_name;
};

struct ShellContext {
    ShellConfig config;
    std::unique_ptr<AssetSource> assets;
    WindowIcon icon;
    std::optional<std::vector<uint8_t>> encoded_icon; // a second icon form; none in this shell
    ShellPackage package;
    CapabilityTables tables; // with their scope state cache
    std::optional<std::vector<std::string>> page_api_scripts; // the page-wide API is off
};

} // namespace qm::context

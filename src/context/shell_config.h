#pragma once
// The shell's configuration record, fixed when the shell is built from its
// configuration document; there is no settings file at run time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/window_settings.h"

namespace qm::context {

// Free-form settings per component name, looked up by name. Inside the values,
// objects keep their keys in ascending byte order (nlohmann's default object).
using ComponentSettings = std::unordered_map<std::string, nlohmann::json>;

// How pages reach the command bridge: directly, with no isolation layer between.
enum class BridgePattern { Plain };

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    BridgePattern pattern = BridgePattern::Plain;

    bool operator==(const SecuritySettings&) const = default;
};

struct AppSettings {
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    // A page-wide object with the components' script interfaces; off in this shell.
    bool page_wide_api = false;

    bool operator==(const AppSettings&) const = default;
};

struct BuildSettings {
    // Relative to the configuration document's folder; its files become the asset table.
    std::string frontend_dist;

    bool operator==(const BuildSettings&) const = default;
};

struct DiskImageSize {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const DiskImageSize&) const = default;
};

struct DiskImagePosition {
    int32_t x = 0;
    int32_t y = 0;

    bool operator==(const DiskImagePosition&) const = default;
};

struct DiskImageLayout {
    DiskImageSize window_size;
    DiskImagePosition app_position;
    DiskImagePosition application_folder_position;

    bool operator==(const DiskImageLayout&) const = default;
};

// Packaging of the macOS bundle; nothing at run time reads these.
struct MacBundleSettings {
    std::string minimum_system_version;
    std::string bundle_version; // the bundle's build number
    std::string sdk_version;    // the macOS SDK the bundle is built against
    DiskImageLayout dmg;

    bool operator==(const MacBundleSettings&) const = default;
};

struct BundleSettings {
    std::vector<std::string> icons;
    MacBundleSettings macos;

    bool operator==(const BundleSettings&) const = default;
};

struct ShellConfig {
    std::string product_name;
    std::string main_binary_name; // the executable in Contents/MacOS; an update must hold it
    std::string version;          // as written; the parsed form is in ShellPackage
    std::string identifier;       // names the application-support folder
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    ComponentSettings components;

    // The first window with exactly this label, or nullptr.
    const WindowSettings* find_window(std::string_view label) const
    {
        for (const WindowSettings& window : app.windows) {
            if (window.label == label)
                return &window;
        }
        return nullptr;
    }

    // The section of one component, or nullptr.
    const nlohmann::json* component(std::string_view name) const
    {
        auto found = components.find(std::string(name));
        return found == components.end() ? nullptr : &found->second;
    }
};

} // namespace qm::context

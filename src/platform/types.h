#pragma once
// Plain value types shared by the platform API and its backends.

#include "context/window_settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform {

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;  // top-left corner on the desktop
    PhysicalSize size;
    double scale_factor = 1.0;
};

// A window's background colour, as the configuration gives it.
using Color = context::Color;

// The kind of capture device a page asks for. The numbers are the ones the web
// view reports: 0 microphone, 1 camera, 15 any other capture type (screen, window);
// the values between are legal and get an answer too.
enum class MediaKind : int {
    Microphone = 0,
    Camera = 1,
    Other = 15,
};

// The answer to a media request: grant, deny, or let the user decide.
enum class MediaAnswer : int {
    Grant = 0,
    Deny = 1,
    Prompt = 2,
};

// What a page asked for when it opened a window (window.open, a link with a target).
// The two backend objects (the opener's web view and the web configuration the new
// view must share) are opaque here; releasing the features drops them.
struct NewWindowFeatures {
    std::optional<LogicalSize> size;
    std::optional<LogicalPosition> position;
    std::shared_ptr<void> opener_web_view;
    std::shared_ptr<void> web_configuration;

    void release()
    {
        opener_web_view.reset();
        web_configuration.reset();
    }
    bool holds_backend_objects() const { return opener_web_view || web_configuration; }
};

// What a later start of the application passes to the running copy when it hands
// over: the tokens its launcher gave it, with which the window may take the focus
// (empty when it had none, e.g. when started from a terminal).
struct Activation {
    std::string startup_id;        // X11 startup notification: "..._TIME<X server time>"
    std::string activation_token;  // Wayland xdg-activation
    bool operator==(const Activation&) const = default;
};

} // namespace qm::platform

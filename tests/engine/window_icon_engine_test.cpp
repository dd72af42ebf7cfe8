// The application icon on the shell's windows, read as a window manager reads it:
// the _NET_WM_ICON property of the X window, over a connection of its own. The
// shell runs with the shipped context on the GTK backend; its pages come from
// local HTTPS servers under their real host names.

#include "context/context_thread.h"
#include "context/generated_context.h"
#include "engine/engine_support.h"
#include "lib/run.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/testing.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <set>

using namespace qm;
using namespace qm::test::engine;

namespace {

// One image of the property: its size and its pixels, row by row, as ARGB with
// straight (not premultiplied) alpha.
struct IconImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> argb;
    bool operator==(const IconImage&) const = default;
};

// The images of the window's _NET_WM_ICON, in the property's order; empty while
// the window has none.
std::vector<IconImage> net_wm_icon(GtkWindow* window)
{
    std::vector<IconImage> images;
    GdkWindow* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk_window)
        return images;
    ::Window xid = gdk_x11_window_get_xid(gdk_window);
    Display* display = XOpenDisplay(bench().display.c_str());
    if (!display)
        return images;
    Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Format 32 comes back as longs, 32 bits in each.
    if (XGetWindowProperty(display, xid, property, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data)
            == Success
        && format == 32) {
        auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            IconImage image { uint32_t(values[at]), uint32_t(values[at + 1]), {} };
            at += 2;
            size_t pixels = size_t { image.width } * image.height;
            if (pixels > count - at)
                break;
            for (size_t i = 0; i < pixels; ++i)
                image.argb.push_back(uint32_t(values[at + i]));
            at += pixels;
            images.push_back(std::move(image));
        }
    }
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return images;
}

std::set<uint32_t> square_sizes(const std::vector<IconImage>& images)
{
    std::set<uint32_t> sizes;
    for (auto& image : images)
        if (image.width == image.height)
            sizes.insert(image.width);
    return sizes;
}

const std::set<uint32_t> SIZES { 16, 32, 48, 64, 128, 256 };

// What a pixel of a `side` by `side` reduction of the source should be: the mean
// over the block of source pixels it covers, colours weighted by their alpha.
std::array<double, 4> source_mean(const context::WindowIcon& source, uint32_t side, uint32_t x, uint32_t y)
{
    const uint32_t block = source.width / side;
    double red = 0, green = 0, blue = 0, alpha = 0;
    for (uint32_t row = y * block; row < (y + 1) * block; ++row)
        for (uint32_t column = x * block; column < (x + 1) * block; ++column) {
            const uint8_t* pixel = source.rgba + (size_t { row } * source.width + column) * 4;
            red += pixel[0] * pixel[3];
            green += pixel[1] * pixel[3];
            blue += pixel[2] * pixel[3];
            alpha += pixel[3];
        }
    if (alpha == 0)
        return { 0, 0, 0, 0 };
    return { red / alpha, green / alpha, blue / alpha, alpha / (block * block) };
}

// Named points of the 256 by 256 image, each inside an area of one colour.
struct Probe {
    const char* name;
    uint32_t x, y;
};
constexpr Probe PROBES[] = {
    { "transparent corner", 1, 1 },
    { "green field", 25, 120 },
    { "white ring", 70, 120 },
    { "yellow dot", 128, 120 },
    { "tail of the Q", 175, 197 },
};

void expect_scaled_from(const std::vector<IconImage>& images, const context::WindowIcon& source)
{
    auto largest = std::find_if(images.begin(), images.end(), [](auto& image) { return image.width == 256; });
    ASSERT_NE(largest, images.end());
    ASSERT_EQ(largest->height, 256u);
    for (auto& probe : PROBES) {
        uint32_t argb = largest->argb.at(size_t { probe.y } * 256 + probe.x);
        std::array<double, 4> shown { double((argb >> 16) & 0xFF), double((argb >> 8) & 0xFF), double(argb & 0xFF),
                                      double(argb >> 24) };
        auto expected = source_mean(source, 256, probe.x, probe.y);
        EXPECT_NEAR(shown[3], expected[3], 3) << probe.name << ": alpha";
        if (expected[3] == 0)
            continue;  // no colour to see
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(shown[channel], expected[channel], 3) << probe.name << ": channel " << "RGB"[channel];
    }
}

GtkWindow* mapped_window(const std::string& label)
{
    GtkWindow* window = platform::gtk::testing::gtk_window(label);
    return window && gtk_widget_get_mapped(GTK_WIDGET(window)) ? window : nullptr;
}

TEST(WindowIconEngine, MainWindowAndSignInPopupCarryTheApplicationIcon)
{
    std::string feed = "https://127.0.0.1:" + std::to_string(test::closed_local_port()) + "/latest.json";
    setenv("ORQ_UPDATE_FEED", feed.c_str(), 1);
    auto app_data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.quillmoor.desktop";
    std::filesystem::create_directories(app_data);
    std::ofstream(app_data / ".first-run-done") << "1";  // the main window stays on the app

    Sites sites;
    platform::gtk::testing::set_web_context_observer([&sites](WebKitWebContext* web) { sites.attach_engine(web); });
    sites.page(APP, "/", "<!doctype html><title>Quillmoor app</title>");
    sites.page(GOOGLE, "/signin", "<!doctype html><title>provider</title>");

    context::ShellContext context = context::build_context_on_thread(
        [] { return generated::build_context(generated::embedded_asset_table()); });
    const context::WindowIcon source = context.icon;  // its pixels are constant data
    auto backend = platform::gtk::make_backend();
    (void)backend->post([&] {
        auto steps = [&] {
            ASSERT_TRUE(wait_until([] { return mapped_window("main") != nullptr; }));
            std::vector<IconImage> main_icon;
            EXPECT_TRUE(wait_until([&] { return square_sizes(main_icon = net_wm_icon(mapped_window("main"))) == SIZES; }))
                << "the main window shows " << main_icon.size() << " icon images";
            EXPECT_EQ(main_icon.size(), SIZES.size());
            expect_scaled_from(main_icon, source);

            ASSERT_TRUE(wait_for_page(platform::gtk::testing::web_view("main"), "https://app.quillmoor.com/"));
            (void)run_js(platform::gtk::testing::web_view("main"),
                         "window.open('https://accounts.google.com/signin'); return true;");
            ASSERT_TRUE(wait_until([] { return mapped_window("signin-0") != nullptr; }));
            std::vector<IconImage> popup_icon;
            EXPECT_TRUE(wait_until([&] { return (popup_icon = net_wm_icon(mapped_window("signin-0"))) == main_icon; }))
                << "the popup shows " << popup_icon.size() << " icon images";
        };
        steps();
        kill(getpid(), SIGTERM);  // ends the shell as the system would
    });
    EXPECT_EQ(shell::run_shell(std::move(context), std::move(backend)), 0);
    platform::gtk::testing::set_web_context_observer(nullptr);
}

} // namespace

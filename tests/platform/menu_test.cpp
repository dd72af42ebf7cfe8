// Accelerator texts and menu events.

#include "sim_fixture.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// Each row pairs a text with what parse_accelerator must return, nullopt meaning the text is
// refused. The accepted rows show that CmdOrCtrl, CommandOrControl and ctrl all set the control
// flag, Option sets alt, key names come out lowercased, spaces around '+' are allowed, and Return
// comes out as "enter".
TEST(Accelerator, Table)
{
    struct Case {
        const char* text;
        std::optional<Accelerator> parsed;
    };
    // Builds the expected value with its fields in the order control, shift, alt, super, key. For
    // example, "Ctrl+Plus" expects acc(true, false, false, false, "plus"): a bare '+' would be
    // read as a separator, so the key is named.
    auto acc = [](bool control, bool shift, bool alt, bool super, const char* key) {
        return std::optional<Accelerator>(Accelerator{control, shift, alt, super, key});
    };
    // The refused rows cover an empty text, an empty part on either side of a '+', a modifier with
    // no key, a repeated modifier, a key placed before a modifier, two keys, unknown names, and F0
    // and F25. F11 is accepted, so function keys are checked against a range.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+H", acc(true, true, false, false, "h")},
        {"CmdOrCtrl+R", acc(true, false, false, false, "r")},
        {"CommandOrControl+Q", acc(true, false, false, false, "q")},
        {"ctrl+alt+delete", acc(true, false, true, false, "delete")},
        {"Super+F11", acc(false, false, false, true, "f11")},
        {"Shift + Tab", acc(false, true, false, false, "tab")},
        {"Option+Return", acc(false, false, true, false, "enter")},
        {"Ctrl+Plus", acc(true, false, false, false, "plus")},
        {"A", acc(false, false, false, false, "a")},
        {"Ctrl+1", acc(true, false, false, false, "1")},
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"+R", std::nullopt},
        {"Ctrl++R", std::nullopt},
        {"Ctrl+Shift", std::nullopt},        // modifiers alone
        {"Ctrl+Ctrl+R", std::nullopt},       // a modifier twice
        {"R+Ctrl", std::nullopt},            // the key must come last
        {"Ctrl+R+T", std::nullopt},          // two keys
        {"Hyper+R", std::nullopt},           // no such modifier or key
        {"Ctrl+F0", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+\xc3\xa9", std::nullopt},     // not a key this platform names
        {"garbage text", std::nullopt},
    };
    // The streamed text names the failing row, because the loop gives no other clue to which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(parse_accelerator(c.text), c.parsed) << '"' << c.text << '"';
}

TEST(MenuEvents, CustomItemsReachEveryListenerInOrder)
{
    testing::SimApp fixture;
    std::vector<std::string> heard;
    // "off" is built disabled and has no accelerator, so choosing it must not reach any listener.
    Menu menu{{Submenu{"View",
                       true,
                       {CustomItem{"home", "Home", true, "CmdOrCtrl+Shift+H"}, CustomItem{"off", "Off", false, {}},
                        predefined(PredefinedKind::Fullscreen)}},
               Submenu{"App", true, {predefined(PredefinedKind::Quit)}}}};
    // The listeners are added in setup after set_menu succeeds. Their order of registration is the
    // order in which they hear events.
    fixture.builder.setup([&](AppHandle& app) -> Result<void> {
        QM_TRY_VOID(app.set_menu(menu));
        app.add_menu_event_listener([&](AppHandle&, const MenuEvent& event) { heard.push_back("a:" + event.id); });
        app.add_menu_event_listener([&](AppHandle&, const MenuEvent& event) { heard.push_back("b:" + event.id); });
        return success();
    });
    auto app = fixture.build(testing::make_context());
    ASSERT_TRUE(app.ok());
    std::vector<RunEvent::Kind> events;
    // The scenario runs inside app->run. choose_menu_item returns false for a disabled item and
    // for an id that is not in the menu, and neither of those reaches a listener.
    fixture.sim->set_scenario([](sim::SimBackend& sim) {
        EXPECT_TRUE(sim.choose_menu_item("home"));
        EXPECT_FALSE(sim.choose_menu_item("off"));      // disabled
        EXPECT_FALSE(sim.choose_menu_item("reload"));   // not in the menu
        // Choosing predefined Quit goes through the run events, not the menu listeners: heard
        // stays at the two "home" entries, and events gain ExitRequested and then Exit after
        // Ready.
        EXPECT_TRUE(sim.choose_predefined(PredefinedKind::Quit));
    });
    app->run([&](AppHandle&, const RunEvent& event) { events.push_back(event.kind); });
    EXPECT_EQ(heard, (std::vector<std::string>{"a:home", "b:home"}));
    EXPECT_EQ(events, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                                   RunEvent::Kind::Exit}));
}

} // namespace
} // namespace qm::platform

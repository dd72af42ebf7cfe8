// The system opener through the command bridge of the simulated platform: which
// URLs its URL command hands to the system, and that its click script reaches
// every page.

#include "platform/components/opener_component.h"
#include "platform/invoke.h"
#include "platform/sim_fixture.h"

#include "support/node_script.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::platform {
namespace {

using nlohmann::json;

constexpr std::string_view LOCAL = "qmshell://localhost";
constexpr std::string_view REMOTE = "https://app.example.com";

// As shipped: only open_url is granted, under a scope of "https://*" and "mailto:*".
// open_path is granted here too, to show that the component itself never runs it.
context::ShellContext opener_context()
{
    // Every grant and scope below goes into this context's tables, and the app is built from them.
    auto context = testing::make_context();
    // The 6 given to the grant is the same key the URL scope is stored under below, which ties the
    // open_url grant to that scope.
    context.tables.allowed["plugin:opener|open_url"].push_back(testing::local_grant("main", 6));
    context.tables.allowed["plugin:opener|open_path"].push_back(testing::local_grant("main"));
    context.tables.scopes[6] =
        context::CommandScope{{json{{"url", "https://*"}}, json{{"url", "mailto:*"}}}, {}};
    // This runs after all grants and scopes are filled in, so the cache is built from the finished
    // tables.
    context.tables.build_scope_state_cache();
    return context;
}

// Each test builds a full simulated app around the opener, then runs its checks from inside the
// backend's scenario.
struct Opener : ::testing::Test {
    testing::SimApp fixture;

    // The scenario gets the backend and the app's invoke key, which every simulated invoke must
    // carry.
    void run(std::function<void(sim::SimBackend&, const std::string& key)> scenario)
    {
        // The component is registered before build, so its commands and page script are part of
        // the app that build returns.
        fixture.builder.register_component(std::make_shared<OpenerComponent>());
        fixture.builder.setup([](AppHandle& app) -> Result<void> {
            QM_TRY_VOID(WindowBuilder(app, "main", AssetPath{"index.html"}).build());
            return success();
        });
        auto app = fixture.build(opener_context());
        // If the build fails, the ASSERT returns from run early, so the scenario never runs.
        ASSERT_TRUE(app.ok()) << app.error_message();
        std::string key = app->handle().invoke_key();
        // The key and the scenario are copied into the lambda that the backend keeps, so it does
        // not depend on this frame's locals.
        fixture.sim->set_scenario([key, scenario](sim::SimBackend& sim) { scenario(sim, key); });
        app->run({});
    }
};

TEST_F(Opener, OpenUrlHandsOnlyScopedUrlsToTheSystem)
{
    // Each case holds the calling page's origin, the command, its JSON arguments, and the expected
    // success flag and response body.
    struct Case {
        std::string_view origin;
        const char* command;
        json arguments;
        bool ok;
        std::string body;
    };
    // Refusals come from three layers: the ACL by origin, the URL scope, and the component's own
    // argument check. Only the first two cases pass all three. open_path is granted yet still
    // reported as not found, because the component does not provide it.
    const Case cases[] = {
        {LOCAL, "plugin:opener|open_url", {{"url", "https://example.com/a?b=1"}}, true, "null"},
        {LOCAL, "plugin:opener|open_url", {{"url", "mailto:someone@example.com?subject=Hi"}}, true, "null"},
        {LOCAL, "plugin:opener|open_url", {{"url", "http://example.com/"}}, false,
         "Not allowed to open url http://example.com/"},
        {LOCAL, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false,
         "Not allowed to open url file:///etc/passwd"},
        {LOCAL, "plugin:opener|open_url", {{"url", "tel:+15550100"}}, false, "Not allowed to open url tel:+15550100"},
        {LOCAL, "plugin:opener|open_url", {{"url", "no url"}}, false, "Not allowed to open url no url"},
        {LOCAL, "plugin:opener|open_url", {{"url", "https://example.com/"}, {"with", "firefox"}}, false,
         "open_url: opening with a named application is not supported"},
        {REMOTE, "plugin:opener|open_url", {{"url", "https://example.com/b"}}, false,
         "Command plugin:opener|open_url not allowed by ACL"},
        {LOCAL, "plugin:opener|open_path", {{"path", "/etc"}}, false, "Command open_path not found"},
    };
    // All cases run in order against one app, so opened_with_system collects every URL that got
    // past the checks.
    run([&](sim::SimBackend& sim, const std::string& key) {
        for (const Case& c : cases) {
            auto response = sim.invoke("main", c.origin, c.command, c.arguments.dump(), key);
            EXPECT_TRUE(response.answered);
            EXPECT_EQ(response.ok, c.ok) << c.arguments;
            EXPECT_EQ(response.body, c.body) << c.arguments;
        }
        // Only the two allowed URLs reached the system opener, in table order. A refused call
        // opens nothing.
        EXPECT_EQ(sim.opened_with_system,
                  (std::vector<std::string>{"https://example.com/a?b=1", "mailto:someone@example.com?subject=Hi"}));

        // The system opener is switched to fail only after the table has run, so this does not
        // affect the earlier cases. An in-scope URL must then come back as not ok.
        sim.fail_open_with_system(true);
        auto failed = sim.invoke("main", LOCAL, "plugin:opener|open_url", R"({"url":"https://example.com/"})", key);
        EXPECT_FALSE(failed.ok) << "a failing system opener is not reported as success";
    });
}

TEST_F(Opener, ClickScriptReachesEveryPage)
{
    run([](sim::SimBackend& sim, const std::string&) {
        auto* main = sim.window("main");
        ASSERT_TRUE(main);
        // A separately built component's script must appear among the scripts that the "main" page
        // received.
        auto scripts = OpenerComponent().page_scripts();
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_NE(std::find(main->page_scripts.begin(), main->page_scripts.end(), scripts[0]),
                  main->page_scripts.end());
        // The delivered script must not still contain the "@BRIDGE@" text.
        EXPECT_EQ(scripts[0].find("@BRIDGE@"), std::string::npos);
    });
}

// The click script in a small stand-in for a page (Node.js, when installed): which
// clicks it takes, what it asks the bridge, and how a refused call still opens the
// link. Each case is one click; the bridge refuses URLs on "refused.example" and
// fails those on "left.example" as it fails a call whose page was left.
constexpr const char* PAGE_BEFORE_SCRIPT = R"JS(
var handler = null;
globalThis.window = globalThis;
window.addEventListener = function (type, listener) { if (type === "click") handler = listener; };
globalThis.document = { baseURI: "https://app.example.com/page" };
var calls = [];
window.__QM_BRIDGE__ = { invoke: function (command, args) {
  calls.push(["invoke", command, args.url]);
  if (args.url.indexOf("left.example") >= 0)
    return Promise.reject(new DOMException("the page was left before the call was answered", "AbortError"));
  return args.url.indexOf("refused.example") >= 0 ? Promise.reject("refused") : Promise.resolve(null);
} };
window.open = function (url, target, features) {
  calls.push(["open", url, target, features === undefined ? null : features]);
  return null;
};
)JS";

// Fake elements expose only what the handler reads: node type, local name, parent, and attribute
// lookups. Each case sends one click event that has every modifier off and button 0, except for
// the fields the case overrides. After the handler, the loop waits one timer tick so the bridge
// promise can settle before the calls are recorded.
constexpr const char* CLICKS = R"JS(
function element(name, attributes, parent) {
  return { nodeType: 1, localName: name, parentNode: parent || null,
           hasAttribute: function (n) { return n in attributes; },
           getAttribute: function (n) { return n in attributes ? attributes[n] : null; } };
}
function link(attributes) { return element("a", attributes, null); }
var blank = link({ href: "https://example.org/x", target: "_blank" });
var plain = link({ href: "https://example.org/y" });
var cases = [
  ["blank", blank, {}],
  ["plain", plain, {}],
  ["ctrl", plain, { ctrlKey: true }],
  ["shift", plain, { shiftKey: true }],
  ["meta", blank, { metaKey: true }],
  ["alt", blank, { altKey: true }],
  ["middle", blank, { button: 1 }],
  ["cancelled", blank, { defaultPrevented: true }],
  ["inner", element("span", {}, blank), {}],
  ["relative", link({ href: "/x?y=1", target: "_blank" }), {}],
  ["mail", link({ href: "mailto:a@example.org", target: "_blank" }), {}],
  ["tel", link({ href: "tel:+15550100", target: "_blank" }), {}],
  ["script", link({ href: "javascript:void 0", target: "_blank" }), {}],
  ["no href", link({ target: "_blank" }), {}],
  ["refused blank", link({ href: "https://refused.example/a", target: "_blank" }), {}],
  ["refused ctrl", link({ href: "https://refused.example/b" }), { ctrlKey: true }],
  ["refused named", link({ href: "https://refused.example/c", target: "side" }), { shiftKey: true }],
  ["left", link({ href: "https://left.example/d" }), { ctrlKey: true }],
];
(async function () {
  var results = {};
  for (var c of cases) {
    calls = [];
    var event = Object.assign({ target: c[1], button: 0, metaKey: false, altKey: false, ctrlKey: false,
                                shiftKey: false, defaultPrevented: false }, c[2]);
    var before = event.defaultPrevented;
    event.preventDefault = function () { event.defaultPrevented = true; };
    handler(event);
    await new Promise(function (resolve) { setTimeout(resolve, 0); });
    results[c[0]] = { prevented: event.defaultPrevented && !before, calls: calls };
  }
  console.log(JSON.stringify(results));
})();
)JS";

// The page stub comes first so the click script finds addEventListener and the bridge when it
// loads. The clicks come last, after the handler is registered.
TEST(OpenerClickScript, TakesNewWindowLinkClicksAndHandsRefusedOnesBack)
{
    auto output = test::run_node_script(std::string(PAGE_BEFORE_SCRIPT) + OpenerComponent().page_scripts().at(0)
                                        + CLICKS);
    // Without Node.js the test is skipped, not failed.
    if (!output)
        GTEST_SKIP() << "Node.js is not installed";
    // Parsing without exceptions marks bad output as discarded, so the assert can print the raw
    // output.
    json results = json::parse(*output, nullptr, false);
    ASSERT_FALSE(results.is_discarded()) << *output;

    // A taken click prevents the default action and asks the bridge once, with no window.open.
    auto taken = [](std::string url) {
        return json{{"prevented", true}, {"calls", {{"invoke", "plugin:opener|open_url", url}}}};
    };
    // Whatever the link's target, a refused click becomes a new-window request
    // that keeps its opener ("noopener" would cut a sign-in popup off from it),
    // so the shell's new-window policy decides where it goes.
    auto refused = [](std::string url) {
        return json{{"prevented", true},
                    {"calls", {{"invoke", "plugin:opener|open_url", url}, {"open", url, "_blank", nullptr}}}};
    };
    // For "cancelled" the event starts already prevented, so "prevented" stays false because it
    // only counts a change the handler made.
    const json left_alone = {{"prevented", false}, {"calls", json::array()}};
    const json expected = {
        {"blank", taken("https://example.org/x")},
        {"plain", left_alone},
        {"ctrl", taken("https://example.org/y")},
        {"shift", taken("https://example.org/y")},
        {"meta", left_alone},
        {"alt", left_alone},
        {"middle", left_alone},
        {"cancelled", left_alone},
        {"inner", taken("https://example.org/x")},
        {"relative", taken("https://app.example.com/x?y=1")},
        {"mail", taken("mailto:a@example.org")},
        {"tel", taken("tel:+15550100")},
        {"script", left_alone},
        {"no href", left_alone},
        {"refused blank", refused("https://refused.example/a")},
        {"refused ctrl", refused("https://refused.example/b")},
        {"refused named", refused("https://refused.example/c")},
        // The call failed because the page was left before its answer came (and the
        // page is back from the back/forward cache): the click is long past.
        {"left", taken("https://left.example/d")},
    };
    // A case that is missing from the output reads as null, so it fails under its own name.
    for (auto& [name, want] : expected.items())
        EXPECT_EQ(results[name], want) << name;
}

} // namespace
} // namespace qm::platform

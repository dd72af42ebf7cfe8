// The bridge's page object in a small stand-in for a page (Node.js, when installed),
// where the test decides when each answer comes: what it sends, how it settles its
// calls, and what it does when the page comes back from the back/forward cache,
// also when answers and session names come late.

#include "platform/core.h"
#include "support/node_script.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::platform {
namespace {

using nlohmann::json;

// A window with the bridge's message handler and fetch; every message and every
// session request waits until the scenario answers it.
constexpr const char* PAGE_BEFORE_SCRIPT = R"JS(
globalThis.window = globalThis;
var windowListeners = [];
window.addEventListener = function (type, listener) { windowListeners.push({ type: type, listener: listener }); };
function fire(type, fields) {
  var event = Object.assign({ type: type }, fields || {});
  windowListeners.filter(function (l) { return l.type === type; }).forEach(function (l) { l.listener(event); });
}
var visibility = "visible";
globalThis.Document = function () {};
Object.defineProperty(Document.prototype, "visibilityState", { get: function () { return visibility; } });
globalThis.document = new Document();
var posted = [];
window.webkit = { messageHandlers: { qmBridge: { postMessage: function (text) {
  return new Promise(function (resolve) { posted.push({ text: text, answer: resolve }); });
} } } };
var sessionRequests = [];
window.fetch = function () {
  return new Promise(function (resolve) {
    sessionRequests.push(function (name) {
      resolve({ status: 200, text: function () { return Promise.resolve(name); } });
    });
  });
};
)JS";

constexpr const char* SCENARIO = R"JS(
var bridge = window.__QM_BRIDGE__;
var tick = function () { return new Promise(function (resolve) { setTimeout(resolve, 0); }); };
function watch(call) {
  var seen = { state: "waiting" };
  call.then(function (value) {
    seen.state = "answered";
    seen.value = value;
  }, function (error) {
    seen.state = "failed";
    seen.error = error && error.name ? error.name + ": " + error.message : String(error);
  });
  return seen;
}
// The messages posted from `from` on, as "session command arguments" (the key is right).
function sent(from) {
  return posted.slice(from).map(function (p) {
    var fields = p.text.split("\n");
    return fields[2] === "KEY" ? fields[0] + " " + fields[1] + " " + fields[3] : "wrong key: " + p.text;
  });
}
function leave() { fire("pagehide", { persisted: true }); visibility = "hidden"; fire("visibilitychange"); }
var heard = [];
var results = {};

(async function () {
  // A page with an admitted listener, an answered call, a dropped one, one that
  // waits and a listen that waits when it is left.
  var listening = watch(bridge.listen("orq-update", function (e) { heard.push(e.payload); }));
  await tick();
  sessionRequests[0]("S1");
  await tick();
  posted[0].answer("11");
  var answered = watch(bridge.invoke("answered", { n: 1 }));
  var dropped = watch(bridge.invoke("dropped"));
  var waiting = watch(bridge.invoke("waiting"));
  var listenWaiting = watch(bridge.listen("other", function (e) { heard.push("other"); }));
  posted[1].answer('1{"ok":true}');
  posted[2].answer(undefined);
  await tick();
  results.before = { sent: sent(0), listening: listening.state, answered: answered, dropped: dropped.state };
  fire("pageshow", { persisted: false });
  await tick();
  results.notRestored = { sessionRequests: sessionRequests.length, waiting: waiting.state };

  // Left, and back: shown again first, then pageshow; the page's own handlers of
  // both call the bridge after the bridge's listeners ran.
  leave();
  var inVisible, inShow;
  var bridgeListeners = windowListeners.length;
  window.addEventListener("visibilitychange", function () { inVisible = watch(bridge.invoke("in-visible")); });
  window.addEventListener("pageshow", function () { inShow = watch(bridge.invoke("in-show")); });
  visibility = "visible";
  fire("visibilitychange");
  fire("pageshow", { persisted: true });
  posted[3].answer('1"too late"');  // the answer to "waiting" arrives after all
  await tick();
  results.failed = { waiting: waiting, dropped: dropped, listen: listenWaiting.state,
                     sessionRequests: sessionRequests.length };
  var from = posted.length;
  sessionRequests[1]("S2");
  await tick();
  posted.slice(from).forEach(function (p) { p.answer(p.text.indexOf("listen") >= 0 ? "11" : '1"ok"'); });
  await tick();
  results.back = { sent: sent(from), inVisible: inVisible.state, inShow: inShow.state };
  bridge.dispatch("orq-update", [1], { state: "ready" });
  bridge.dispatch("other", [2], {});
  results.heard = heard.slice();
  windowListeners.length = bridgeListeners;

  // Back with the window hidden (pageshow alone), while a session request of the
  // page's previous life is still out: its name is never used, and the call that
  // waited for it fails without being sent.
  leave();
  fire("pageshow", { persisted: true });  // no visibilitychange: the window is hidden
  from = posted.length;
  var relisten = sessionRequests.length - 1;  // the request of this return's new listen
  var stale = watch(bridge.invoke("stale"));  // waits for the same session request as the new listen
  leave();
  fire("pageshow", { persisted: true });
  await tick();
  sessionRequests[relisten]("S-OLD");
  await tick();
  var fresh = watch(bridge.invoke("fresh"));
  await tick();
  sessionRequests[sessionRequests.length - 1]("S4");
  await tick();
  results.stale = { stale: stale.state, sent: sent(from), sessionRequests: sessionRequests.length - relisten };
  // The listener's registration is refused this time: its handler goes.
  posted.slice(from).forEach(function (p) { p.answer(p.text.indexOf("listen") >= 0 ? "0refused" : '1"ok"'); });
  await tick();
  bridge.dispatch("orq-update", [1], { state: "again" });
  results.afterRefusal = { fresh: fresh.state, heard: heard.slice() };
  console.log(JSON.stringify(results));
})();
)JS";

TEST(BridgePageScript, FailsTheCallsOfALeftPageAndStartsAgainWhenItComesBack)
{
    auto output = test::run_node_script(std::string(PAGE_BEFORE_SCRIPT) + detail::bridge_page_script("KEY")
                                        + SCENARIO);
    if (!output)
        GTEST_SKIP() << "Node.js is not installed";
    json results = json::parse(*output, nullptr, false);
    ASSERT_FALSE(results.is_discarded()) << *output;

    const std::string left = "AbortError: the page was left before the call was answered";
    const std::string relisten = R"(plugin%3Aevent%7Clisten {"event":"orq-update","handler":1})";
    // Before: the calls go in the page's session, in order; an answer settles its
    // call, a dropped call waits; a pageshow of a page that was not cached changes nothing.
    EXPECT_EQ(results["before"], json::parse(R"({
        "sent": ["S1 plugin%3Aevent%7Clisten {\"event\":\"orq-update\",\"handler\":1}", "S1 answered {\"n\":1}",
                 "S1 dropped null", "S1 waiting null", "S1 plugin%3Aevent%7Clisten {\"event\":\"other\",\"handler\":2}"],
        "listening": "answered", "answered": {"state": "answered", "value": {"ok": true}}, "dropped": "waiting"})"));
    EXPECT_EQ(results["notRestored"], json::parse(R"({"sessionRequests": 1, "waiting": "waiting"})"));
    // Back: every call still waiting has failed, the dropped one too, and an answer
    // that comes after changes nothing; one new session is asked for, once.
    EXPECT_EQ(results["failed"], (json { { "waiting", { { "state", "failed" }, { "error", left } } },
                                         { "dropped", { { "state", "failed" }, { "error", left } } },
                                         { "listen", "failed" },
                                         { "sessionRequests", 2 } }));
    // In the new session: the admitted listener first, then the page's own calls of
    // the return, none of them failed by the pageshow that followed the visibilitychange.
    EXPECT_EQ(results["back"], (json { { "sent", { "S2 " + relisten, "S2 in-visible null", "S2 in-show null" } },
                                       { "inVisible", "answered" },
                                       { "inShow", "answered" } }));
    EXPECT_EQ(results["heard"], json::parse(R"([{"state": "ready"}])"));
    // A session name asked for in an earlier life is never used.
    EXPECT_EQ(results["stale"], (json { { "stale", "failed" },
                                        { "sent", { "S4 " + relisten, "S4 fresh null" } },
                                        { "sessionRequests", 2 } }));
    EXPECT_EQ(results["afterRefusal"], json::parse(R"({"fresh": "answered", "heard": [{"state": "ready"}]})"));
}

} // namespace
} // namespace qm::platform

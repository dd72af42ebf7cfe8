#pragma once
// The measuring part that the shell and the bare web-view program share, so both
// report first paint and round trips the same way. It talks to the driver
// (engine_bench) over standard output and standard input, one line each:
//
//   out: "mark main <ns>"                              main() begins (see mark)
//   out: "mark view <ns>"                              the web view exists
//   out: "mark committed <ns>", "mark finished <ns>"  the top frame's load events
//   out: "mark rendered <ns>"                          the page's first frame is rendered
//   out: "first-paint <ns>"                            see attach_probe
//   in:  "roundtrip <calls> <warmup>"                  time the round-trip variants
//   out: "roundtrip <name> <us per call> <answer JSON>" per variant, or
//        "roundtrip-error <message>"; then "roundtrip-done"
//
// Times are std::chrono::steady_clock (CLOCK_MONOTONIC) in nanoseconds, the clock
// the driver reads when it spawns the program.

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace qm::bench {

// One way for the page to make a page -> native -> page call: `call` is a
// JavaScript expression giving a function that makes one call and returns its
// promise.
struct RoundTrip {
    std::string name;
    std::string call;
};

// The answer every round trip gives: the shell's update status when none is pending.
inline constexpr const char* STATUS_ANSWER = R"({"state":"none","version":null})";

// The floor of a page -> native -> page call: a script message with a reply in the
// page's own world, answered natively with STATUS_ANSWER as a value. Registers its
// handler on the view's content manager.
RoundTrip script_message_round_trip(WebKitWebView* view);

// Prints "mark <what> <ns>" now.
void mark(const char* what);

// First paint: a document-start script waits for DOMContentLoaded, then for two
// animation frames (the second one's callback runs once the first frame with the
// page's content has been rendered and handed to the compositor) and tells the UI
// process through a script message. The UI process then asks the view to draw; the
// first "draw" of the view after that message is the first paint of the page on
// the screen, and its time is printed.
//
// Call once per program, with the program's web view, before it loads anything.
void attach_probe(WebKitWebView* view, std::vector<RoundTrip> round_trips);

} // namespace qm::bench

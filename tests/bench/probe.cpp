/*
 * Measures a web view's startup and the cost of page-to-native calls, printing each finding as one
 * line on standard output and taking commands from standard input. attach_probe stores the view
 * and the round-trip variants in one process-wide Probe, then hooks load events, a paint script
 * message, the view's draw signal and a watch on standard input. The paint path runs from the
 * injected script's message through on_page_rendered, which queues a draw, to on_draw, which
 * prints first paint once. A "roundtrip" line is cut out by on_input, checked by handle_command
 * and run as one async page function, whose result on_round_trips_finished prints before
 * "roundtrip-done".
 */
#include "bench/probe.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace qm::bench {

namespace {

// The same name is spliced into the page script and used for the handler registration and the
// signal detail in attach_probe, so all three must stay equal.
constexpr std::string_view PAINT_CHANNEL = "qmBenchPaint";

// At document start: two animation frames after DOMContentLoaded, the channel
// hears of it.
std::string paint_script()
{
    // The raw string is broken to splice in the channel name. If the document has already left the
    // "loading" state when the script runs, DOMContentLoaded will not fire again, so report is
    // called at once.
    return R"JS((function () {
  function report() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.webkit.messageHandlers[")JS" + std::string(PAINT_CHANNEL) + R"JS("].postMessage(0);
      });
    });
  }
  if (document.readyState === "loading")
    document.addEventListener("DOMContentLoaded", report, { once: true });
  else
    report();
})();)JS";
}

// All variants in one page script: `warmup` untimed calls of each, then blocks of
// BLOCK sequential awaited calls, the variants taking turns block by block so that
// each is timed over the same stretch of the run. Per variant the result holds the
// median time per call over its blocks (a burst of load elsewhere on the machine
// spoils a block, not the figure) and the answer of one more call, which shows
// that the calls did real work. Runs as the body of an async function with the
// arguments `count` and `warmup`.
std::string round_trip_body(const std::vector<RoundTrip>& round_trips)
{
    std::string calls;
    // Joins the variants' function expressions with ", ", so two trips a and b give "const calls =
    // [a, b]"; the order here is the order of the results the page returns.
    for (auto& trip : round_trips)
        calls += (calls.empty() ? "" : ", ") + trip.call;
    // The count is cut into blocks of BLOCK. For example, count 450 gives blocks of 200, 200 and
    // 50, each run by every variant in turn, so each perCall list holds three per-call averages in
    // milliseconds. The median of an odd-length list is its middle item, and of an even one the
    // mean of the two middle items.
    return "const calls = [" + calls + R"JS(];
const BLOCK = 200;
for (const call of calls)
  for (let i = 0; i < warmup; ++i) await call();
const perCall = calls.map(() => []);
for (let done = 0; done < count; done += BLOCK) {
  const n = Math.min(BLOCK, count - done);
  for (let v = 0; v < calls.length; ++v) {
    const start = performance.now();
    for (let i = 0; i < n; ++i) await calls[v]();
    perCall[v].push((performance.now() - start) / n);
  }
}
const median = list => {
  list.sort((a, b) => a - b);
  const middle = list.length >> 1;
  return list.length % 2 ? list[middle] : (list[middle - 1] + list[middle]) / 2;
};
const results = [];
for (let v = 0; v < calls.length; ++v)
  results.push({median: median(perCall[v]), answer: JSON.stringify(await calls[v]())});
return results;)JS";
}

// All callbacks are connected without user data, so they reach the view, the variants and the
// flags only through this single instance.
struct Probe {
    WebKitWebView* view = nullptr;
    std::vector<RoundTrip> round_trips;
    // Set by the first paint message only; on_draw ignores every draw before it.
    bool page_rendered = false;
    // Keeps first-paint to one line, whatever number of draws follow.
    bool painted = false;
    // Holds the bytes after the last newline read so far, until the rest of that line arrives.
    std::string input;  // standard input not yet ended by a newline
};

Probe& probe()
{
    // A function-local static, built on first use and shared by all callbacks in the process.
    static Probe instance;
    return instance;
}

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void print_line(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed at once so that a driver reading a pipe sees each line when it happens, not when the
    // buffer fills.
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    // Only the commit and finish events of the load are marked; the others pass silently.
    if (event == WEBKIT_LOAD_COMMITTED)
        mark("committed");
    else if (event == WEBKIT_LOAD_FINISHED)
        mark("finished");
}

void on_page_rendered(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer)
{
    auto& state = probe();
    // The document-start script runs again for every new top-frame document, so any later message
    // is ignored and only the first page is marked.
    if (state.page_rendered)
        return;
    state.page_rendered = true;
    mark("rendered");
    // Asks for a draw so that on_draw runs even if nothing else would repaint the view; that draw
    // is the one counted as first paint.
    gtk_widget_queue_draw(GTK_WIDGET(state.view));
}

gboolean on_draw(GtkWidget*, cairo_t*, gpointer)
{
    auto& state = probe();
    // Draws that happen before the rendered message, such as the empty view's, do not count.
    if (state.page_rendered && !state.painted) {
        state.painted = true;
        print_line("first-paint " + std::to_string(now_ns()));
    }
    // FALSE lets the draw signal go on to other handlers.
    return FALSE;
}

void print_round_trip(const RoundTrip& trip, JSCValue* result)
{
    // The property names match the objects that round_trip_body's script pushes into results.
    JSCValue* median = jsc_value_object_get_property(result, "median");
    JSCValue* answer = jsc_value_object_get_property(result, "answer");
    char* answer_text = jsc_value_to_string(answer);
    std::ostringstream line;
    // The median is in milliseconds, so the factor 1000 prints microseconds; for example, 0.0425
    // ms becomes 42.5. A null answer text prints as an empty field.
    line << "roundtrip " << trip.name << " " << jsc_value_to_double(median) * 1000.0 << " "
         << (answer_text ? answer_text : "");
    print_line(line.str());
    // The string and both property values are owned here, so each is released after the line is
    // printed.
    g_free(answer_text);
    g_object_unref(answer);
    g_object_unref(median);
}

void on_round_trips_finished(GObject* source, GAsyncResult* result, gpointer)
{
    auto& trips = probe().round_trips;
    GError* error = nullptr;
    // On failure this gives null with error set, and then nothing but the error line and
    // "roundtrip-done" is printed.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        print_line(std::string("roundtrip-error ") + (error ? error->message : "no result"));
        if (error)
            g_error_free(error);
    } else {
        for (size_t i = 0; i < trips.size(); ++i) {
            // Index i of the result array matches trips[i], because the script fills results in
            // the order of calls, which is the order of round_trips.
            JSCValue* entry = jsc_value_object_get_property_at_index(value, guint(i));
            print_round_trip(trips[i], entry);
            g_object_unref(entry);
        }
        g_object_unref(value);
    }
    // Printed on both branches so that the driver, waiting for this line, never hangs on a failed
    // run.
    print_line("roundtrip-done");
}

void run_round_trips(int count, int warmup)
{
    auto& state = probe();
    // The dictionary's keys become the JavaScript function's argument names, so "count" and
    // "warmup" must match the names the body reads.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "count", "i", count);
    g_variant_dict_insert(&arguments, "warmup", "i", warmup);
    std::string body = round_trip_body(state.round_trips);
    // The floating variant that g_variant_dict_end returns is consumed by the call; no world name,
    // source URI or cancellable is given.
    webkit_web_view_call_async_javascript_function(state.view, body.c_str(), -1, g_variant_dict_end(&arguments),
                                                   nullptr, nullptr, nullptr, on_round_trips_finished, nullptr);
}

void handle_command(const std::string& line)
{
    std::istringstream words(line);
    std::string command;
    int count = 0, warmup = 0;
    // If count or warmup is missing or not a number, the extraction fails and leaves the stream
    // false, which the check below catches.
    words >> command >> count >> warmup;
    // Lines naming any other command are dropped without an answer.
    if (command != "roundtrip")
        return;
    // A rejected line still ends with "roundtrip-done", so the driver stops waiting; for example,
    // "roundtrip 0 5" fails on count <= 0.
    if (!words || count <= 0 || warmup < 0 || probe().round_trips.empty()) {
        print_line("roundtrip-error bad command or nothing to time: " + line);
        print_line("roundtrip-done");
        return;
    }
    run_round_trips(count, warmup);
}

gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer)
{
    char buffer[256];
    // A wakeup for hangup or error alone counts as zero bytes and ends the watch.
    ssize_t got = (condition & G_IO_IN) ? read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer) : 0;
    if (got <= 0)
        return G_SOURCE_REMOVE;  // the driver went away; it ends the program itself
    auto& input = probe().input;
    input.append(buffer, static_cast<size_t>(got));
    // Only complete lines are handled. A command split across reads, such as "roundtrip 10" then "
    // 2\n", waits in input until its newline arrives.
    for (size_t end; (end = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        handle_command(line);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

namespace {

gboolean on_script_message_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    // The reply value is built from STATUS_ANSWER's JSON inside the page's own JavaScript context,
    // so the page gets an object and not a string.
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message), STATUS_ANSWER);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    // TRUE tells WebKit that this handler has taken charge of the reply.
    return TRUE;
}

} // namespace

RoundTrip script_message_round_trip(WebKitWebView* view)
{
    constexpr const char* HANDLER = "qmBenchCall";
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    // The handler name is the signal detail, so this callback hears only messages sent to this
    // handler.
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + HANDLER).c_str(),
                     G_CALLBACK(on_script_message_call), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, nullptr);
    // The page-side function posts null and returns the promise that postMessage gives, which
    // resolves with the native reply.
    return { "script-message", std::string("() => window.webkit.messageHandlers.") + HANDLER + ".postMessage(null)" };
}

void mark(const char* what) { print_line(std::string("mark ") + what + " " + std::to_string(now_ns())); }

void attach_probe(WebKitWebView* view, std::vector<RoundTrip> round_trips)
{
    // Marked before any setup, so the time shows when the view existed rather than when the probe
    // was ready.
    mark("view");
    auto& state = probe();
    state.view = view;
    state.round_trips = std::move(round_trips);

    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    std::string channel(PAINT_CHANNEL);
    // The channel is registered and its signal connected before the script is added, so the
    // script's one message cannot arrive unheard.
    webkit_user_content_manager_register_script_message_handler(manager, channel.c_str());
    g_signal_connect(manager, ("script-message-received::" + channel).c_str(), G_CALLBACK(on_page_rendered), nullptr);
    // Injected into the top frame only, at document start, so it runs before DOMContentLoaded can
    // fire.
    WebKitUserScript* script = webkit_user_script_new(paint_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(script);

    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // Connected after the view's own draw handler, so the paint is timed once the view has drawn.
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);

    // File descriptor 0 is standard input, where the driver writes its commands.
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    // The watch holds its own reference to the channel, so this one can be dropped here.
    g_io_channel_unref(input);
}

} // namespace qm::bench

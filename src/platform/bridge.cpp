// The command bridge: a page's call, checked by the access rule, handed to the
// shell's command handler or to a component, and answered through a Responder.

#include "platform/bridge_rule.h"
#include "platform/core.h"
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

namespace qm::platform::detail {

// Must run before any call is judged: until bridge_rule is set, ipc_request drops every call
// unanswered. The rule takes the invoke key that the page script carries in each call, and the
// frontend setting that decides which origins count as local pages.
void AppCore::init_bridge()
{
    bridge_rule = make_bridge_rule(invoke_key, context->config.build.frontend_dist);
}

// An answered but failed response whose body is the message. The default IpcResponse{} is the
// unanswered form used for dropped calls, and the Responder below builds the answered forms with
// its own ok flag.
static IpcResponse failed(std::string message)
{
    return IpcResponse{true, false, std::move(message)};
}

// The verdict is taken before the body is touched, so a dropped or refused call never has its
// arguments parsed. Only Own and Component calls reach the Invoke, and from there every answer,
// success or failure, goes through its Responder, which wraps a copy of reply.
void AppCore::ipc_request(IpcRequest request, std::function<void(IpcResponse)> reply)
{
    // A dropped call is reported at once as unanswered, so the backend keeps
    // nothing of it; the page learns nothing either way.
    if (!context || !bridge_rule)
        return reply(IpcResponse{});  // not built: nothing can have handed the page a key
    // The CallFacts fields are views into request, which lives for this whole call, so they stay
    // valid while judge_call runs.
    BridgeVerdict verdict = judge_call(*bridge_rule, context->tables,
                                       CallFacts{request.command, request.window_label, request.webview_label,
                                                 request.origin, request.invoke_key});
    // Drop sends the unanswered response and Refuse answers failed with the rule's message; only
    // Own and Component fall through to parsing and dispatch.
    switch (verdict.kind) {
    case BridgeVerdict::Kind::Drop:
        return reply(IpcResponse{});
    case BridgeVerdict::Kind::Refuse:
        reply(failed(std::move(verdict.message)));
        return;
    case BridgeVerdict::Kind::Own:
    case BridgeVerdict::Kind::Component:
        break;
    }

    nlohmann::json arguments;  // null when the page sent none
    if (!request.body.empty()) {
        // Parsed with exceptions turned off: bad JSON yields a discarded value instead of
        // throwing, and that value is checked next.
        arguments = nlohmann::json::parse(request.body, nullptr, false);
        if (arguments.is_discarded()) {
            // For example, a body of "{" for command "ping" is answered failed with "invalid
            // arguments of ping: not JSON".
            reply(failed("invalid arguments of " + request.command + ": not JSON"));
            return;
        }
    }

    // Arguments and scopes are moved in because nothing below reads them from request or verdict
    // again. The labels and command are copied, since request.command is still read below for
    // error messages.
    Invoke call{
        .command = request.command,
        .arguments = std::move(arguments),
        .window_label = request.window_label,
        .webview_label = request.webview_label,
        .origin = request.origin,
        .scopes = std::move(verdict.scopes),
        .app = handle(),
        .responder = Responder([reply](bool ok, std::string body) { reply(IpcResponse{true, ok, std::move(body)}); }),
    };

    // An own command that no handler takes is rejected with the whole request.command, whether
    // command_handler is empty or returns false. Component misses below name only verdict.command,
    // the part the rule gave the component.
    if (verdict.kind == BridgeVerdict::Kind::Own) {
        bool handled = command_handler && command_handler(call);
        if (!handled)
            call.responder.reject(command_not_found(request.command));
        return;
    }

    // The component is looked up through the app handle by the name the verdict carries, not by
    // parsing the command here.
    std::shared_ptr<Component> component = call.app.component(verdict.component);
    if (!component) {
        call.responder.reject(component_not_found(verdict.component));
        return;
    }
    // False means the component has no such command; when it returns true, answering through
    // call.responder is up to the component.
    if (!component->invoke(verdict.command, call))
        call.responder.reject(command_not_found(verdict.command));
}

// Builds the script that defines the page's bridge object once per document. It returns early when
// the object already exists or when the web view has no message handler of the expected name. Each
// call is posted as the session name, the encoded command, the key and the JSON arguments, joined
// by newlines. An answer starting with "1" resolves with the parsed JSON after it; any other
// string rejects with its text.
std::string bridge_page_script(std::string_view invoke_key)
{
    // Wraps text as a double-quoted JSON string, which the script reads as an escaped JavaScript
    // string literal.
    auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
    // The key is Z85 text: no quote or backslash can occur in it, but it goes in
    // as a JSON string all the same.
    return R"JS((function () {
  "use strict";
  var name = )JS" + quoted(BRIDGE_PAGE_OBJECT) + R"JS(;
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  var key = )JS" + quoted(invoke_key) + R"JS(;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[)JS" + quoted(BRIDGE_MESSAGE_HANDLER) + R"JS(];
  if (!handler) return;
  // Taken before the page's own scripts run: a page that wraps these for its own
  // ends does not break the bridge's calls.
  var post = handler.postMessage.bind(handler);
  var request = window.fetch.bind(window);
  var Abort = window.DOMException;
  var visibility = Object.getOwnPropertyDescriptor(Document.prototype, "visibilityState");
  // Handlers by id. The shell names the ids an event is for, and it names only
  // registrations it admitted, so a handler whose listen was refused never runs.
  var listeners = Object.create(null);
  var nextListener = 1;
  // Calls not yet answered, by number: settled once, by their answer or by the
  // page's coming back from the back/forward cache, whichever is first.
  var waiting = Object.create(null);
  var nextCall = 1;
  var session = null;
  var opening = null;
  var lives = 0;  // how often the page came back from the back/forward cache

  // The session is opened on the first call, so pages that never call pay nothing.
  function openSession() {
    if (!opening) {
      var life = lives;
      var asked = request()JS" + quoted(std::string(IPC_SCHEME) + "://localhost/") + R"JS(, {
        method: "POST",
        headers: { )JS" + quoted(BRIDGE_SESSION_HEADER) + R"JS(: "open" }
      }).then(function (response) {
        if (response.status !== 200) throw new Error("the bridge is not available");
        return response.text();
      }).then(function (text) {
        // A name asked for before the page was left belongs to a session that
        // ended with it.
        if (life === lives) session = text;
      });
      asked.catch(function () {
        if (opening === asked) opening = null;
      });
      opening = asked;
    }
    return opening;
  }

  function settle(id, outcome, value) {
    var call = waiting[id];
    if (!call) return;  // failed already when the page came back: a late answer changes nothing
    delete waiting[id];
    call[outcome](value);
  }

  function send(id, text) {
    post(session + "\n" + text).then(function (answer) {
      // Dropped: no answer, ever; the call waits until the page goes or comes back.
      if (typeof answer !== "string") return;
      if (answer.charAt(0) !== "1") return settle(id, "reject", answer.slice(1));
      var value;
      try {
        value = JSON.parse(answer.slice(1));
      } catch (error) {
        return settle(id, "reject", error);
      }
      settle(id, "resolve", value);
    }, function (error) {
      settle(id, "reject", error);
    });
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = encodeURIComponent(cmd) + "\n" + key + "\n" + JSON.stringify(args === undefined ? null : args);
    } catch (error) {
      return Promise.reject(error);  // arguments JSON cannot write, a name with a lone surrogate
    }
    var id = nextCall++;
    var answer = new Promise(function (resolve, reject) {
      waiting[id] = { resolve: resolve, reject: reject };
    });
    if (session) {
      send(id, text);
    } else {
      openSession().then(function () {
        if (waiting[id]) send(id, text);
      }, function (error) {
        settle(id, "reject", error);
      });
    }
    return answer;
  }

  function listen(event, handler) {
    var id = nextListener++;
    var entry = { event: event, handler: handler, admitted: false };
    listeners[id] = entry;
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      entry.admitted = true;
      return function unlisten() {
        delete listeners[id];
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (error) {
      delete listeners[id];
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function dispatch(event, ids, payload) {
    ids.forEach(function (id) {
      var entry = listeners[id];
      if (!entry || entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  // Back from the back/forward cache: the document is the one that was left, with
  // its scripts' state, but the shell ended its session, forgot its listeners and
  // let go of the calls it had not answered when the page was left. Those fail
  // now; the next call opens a new session, and the listeners are registered again.
  function cameBack() {
    lives++;
    session = null;
    opening = null;
    var left = waiting;
    waiting = Object.create(null);
    for (var id in left)
      left[id].reject(new Abort("the page was left before the call was answered", "AbortError"));
    Object.keys(listeners).forEach(function (id) {
      var entry = listeners[id];
      if (!entry.admitted) return;  // its listen was one of the calls that failed
      invoke("plugin:event|listen", { event: entry.event, handler: Number(id) }).catch(function () {
        if (listeners[id] === entry) delete listeners[id];
      });
    });
  }

  // Listeners of the window's capture phase, added before any script of the page:
  // they run before the page's own, which may call the bridge in the same event.
  // A restored page is shown again (visibilitychange) before its pageshow, and
  // either may be the first to run a script of the page.
  var cached = false;
  var shownAgain = false;
  window.addEventListener("pagehide", function (event) {
    if (event.persisted) cached = true;
  }, true);
  window.addEventListener("visibilitychange", function () {
    if (!cached || !visibility || visibility.get.call(document) !== "visible") return;
    cached = false;
    shownAgain = true;
    cameBack();
  }, true);
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    if (!shownAgain) cameBack();
    cached = false;
    shownAgain = false;
  }, true);

  Object.defineProperty(window, name, {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

// Builds a one-line script that calls the bridge object's dispatch. For example, event "ready",
// ids {3, 7} and payload_js "null" give ...dispatch("ready",[3,7],null);})();. The script does
// nothing when the page has no bridge object, and an empty ids list passes [] so no handler runs.
std::string event_dispatch_script(std::string_view event, const std::vector<uint64_t>& ids,
                                  const std::string& payload_js)
{
    std::string object = nlohmann::json(std::string(BRIDGE_PAGE_OBJECT)).dump();
    std::string script = "(function(){var b=window[" + object + "];if(b)b.dispatch(" +
                         nlohmann::json(std::string(event)).dump() + ",[";
    // A comma goes before each id but the first, so there is no trailing comma: {3, 7} gives 3,7.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            script += ',';
        script += std::to_string(ids[i]);
    }
    // payload_js is pasted in unquoted and unescaped, so the caller must pass a JavaScript
    // expression such as JSON text.
    script += "]," + payload_js + ");})();";
    return script;
}

} // namespace qm::platform::detail

// The command bridge: a page's call, checked by the access rule, handed to the
// shell's command handler or to a component, and answered through a Responder.

#include "platform/bridge_rule.h"
#include "platform/core.h"
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

namespace qm::platform::detail {

void AppCore::init_bridge()
{
    bridge_rule = make_bridge_rule(invoke_key, context->config.build.frontend_dist);
}

static IpcResponse failed(std::string message)
{
    return IpcResponse{true, false, std::move(message)};
}

void AppCore::ipc_request(IpcRequest request, std::function<void(IpcResponse)> reply)
{
    if (!context || !bridge_rule)
        return;  // not built: nothing can have handed the page a key
    BridgeVerdict verdict = judge_call(*bridge_rule, context->tables,
                                       CallFacts{request.command, request.window_label, request.webview_label,
                                                 request.origin, request.invoke_key});
    switch (verdict.kind) {
    case BridgeVerdict::Kind::Drop:
        return;
    case BridgeVerdict::Kind::Refuse:
        reply(failed(std::move(verdict.message)));
        return;
    case BridgeVerdict::Kind::Own:
    case BridgeVerdict::Kind::Component:
        break;
    }

    nlohmann::json arguments;  // null when the page sent none
    if (!request.body.empty()) {
        arguments = nlohmann::json::parse(request.body, nullptr, false);
        if (arguments.is_discarded()) {
            reply(failed("invalid arguments of " + request.command + ": not JSON"));
            return;
        }
    }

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

    if (verdict.kind == BridgeVerdict::Kind::Own) {
        bool handled = command_handler && command_handler(call);
        if (!handled)
            call.responder.reject(command_not_found(request.command));
        return;
    }

    std::shared_ptr<Component> component = call.app.component(verdict.component);
    if (!component) {
        call.responder.reject(component_not_found(verdict.component));
        return;
    }
    if (!component->invoke(verdict.command, call))
        call.responder.reject(command_not_found(verdict.command));
}

std::string bridge_page_script(std::string_view invoke_key)
{
    auto quoted = [](std::string_view text) { return nlohmann::json(std::string(text)).dump(); };
    // The key is Z85 text: no quote or backslash can occur in it, but it goes in
    // as a JSON string all the same.
    return R"JS((function () {
  "use strict";
  var name = )JS" + quoted(BRIDGE_PAGE_OBJECT) + R"JS(;
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  var key = )JS" + quoted(invoke_key) + R"JS(;
  var callEvent = )JS" + quoted(BRIDGE_CALL_EVENT) + R"JS(;
  var replyEvent = )JS" + quoted(BRIDGE_REPLY_EVENT) + R"JS(;
  // Taken before the page's own scripts run: a page that wraps dispatchEvent for
  // its own ends does not see or break the bridge's calls.
  var send = EventTarget.prototype.dispatchEvent.bind(window);
  var CallEvent = window.CustomEvent;
  var request = window.fetch.bind(window);
  // Handlers by id. The shell names the ids an event is for, and it names only
  // registrations it admitted, so a handler whose listen was refused never runs.
  var handlers = Object.create(null);
  var nextId = 1;
  var pending = Object.create(null);
  var nextCall = 1;
  var relay = null;  // the promise of this document's relay, asked for on the first call
  var relayListens = false;

  window.addEventListener(replyEvent, function (event) {
    var reply = event.detail;
    if (typeof reply !== "string") return;
    var cut = reply.indexOf("\n");
    if (cut < 0) return;
    var id = reply.slice(0, cut);
    var call = pending[id];
    if (!call) return;
    delete pending[id];
    var answer = reply.slice(cut + 2);
    if (reply.charAt(cut + 1) !== "1") return call.reject(answer);
    try {
      call.resolve(JSON.parse(answer));
    } catch (error) {
      call.reject(error);
    }
  });

  function askForRelay() {
    if (!relay) {
      relay = request()JS" + quoted(std::string(IPC_SCHEME) + "://localhost/") + R"JS(, {
        method: "POST",
        headers: { )JS" + quoted(BRIDGE_RELAY_HEADER) + R"JS(: "1" }
      }).then(function (response) {
        if (response.status !== 204) throw new Error("the bridge is not available");
        relayListens = true;
      });
      relay.catch(function () { relay = null; });
    }
    return relay;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = String(nextCall++);
      var detail = id + "\n" + encodeURIComponent(cmd) + "\n" + key + "\n" +
                   JSON.stringify(args === undefined ? null : args);
      var call = function () {
        pending[id] = { resolve: resolve, reject: reject };
        send(new CallEvent(callEvent, { detail: detail }));
      };
      if (relayListens) return call();
      askForRelay().then(call, reject);
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    handlers[id] = { event: event, handler: handler };
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        delete handlers[id];
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (error) {
      delete handlers[id];
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function dispatch(event, ids, payload) {
    ids.forEach(function (id) {
      var entry = handlers[id];
      if (!entry || entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }

  Object.defineProperty(window, name, {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";
}

std::string event_dispatch_script(std::string_view event, const std::vector<uint64_t>& ids,
                                  const std::string& payload_js)
{
    std::string object = nlohmann::json(std::string(BRIDGE_PAGE_OBJECT)).dump();
    std::string script = "(function(){var b=window[" + object + "];if(b)b.dispatch(" +
                         nlohmann::json(std::string(event)).dump() + ",[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            script += ',';
        script += std::to_string(ids[i]);
    }
    script += "]," + payload_js + ");})();";
    return script;
}

} // namespace qm::platform::detail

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
    // The key is Z85 text: no quote or backslash can occur in it, but it goes in
    // as a JSON string all the same.
    std::string key = nlohmann::json(std::string(invoke_key)).dump();
    std::string object = nlohmann::json(std::string(BRIDGE_PAGE_OBJECT)).dump();
    return R"JS((function () {
  "use strict";
  var name = )JS" + object + R"JS(;
  if (Object.prototype.hasOwnProperty.call(window, name)) return;
  var key = )JS" + key + R"JS(;
  // Handlers by id. The shell names the ids an event is for, and it names only
  // registrations it admitted, so a handler whose listen was refused never runs.
  var handlers = Object.create(null);
  var nextId = 1;

  function invoke(cmd, args) {
    return fetch("qmipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: JSON.stringify(args === undefined ? null : args),
      headers: { "Content-Type": "application/json", "Qm-Invoke-Key": key }
    }).then(function (response) {
      if (response.status === 200) return response.json();
      return response.text().then(function (text) { throw text; });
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

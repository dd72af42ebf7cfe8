#include "platform/components/opener_component.h"

#include "base/url.h"
#include "base/url_pattern.h"
#include "platform/backend.h"
#include "platform/invoke.h"

#include <nlohmann/json.hpp>

namespace qm::platform {

namespace {

// Sends link clicks that would open a new browsing context to the opener's URL
// command. The listener sits on the window in the bubbling phase, so every
// listener of the page's elements and document has had its say first. When the
// shell refuses the call (a page the access rule does not admit, a URL outside
// the command's scope), the click becomes a request for a new window, whatever
// the link's target: the window's new-window policy then decides (the system
// browser, the main window, a sign-in popup). Opening it in place instead would
// let an outside page take over the window, and "noopener" would leave a
// sign-in popup without the opener it reports back to. A call that failed
// because the page was left before its answer (and has come back from the
// back/forward cache) may have opened the link already, and the click is long
// past: it opens nothing more.
constexpr std::string_view CLICK_SCRIPT_TEMPLATE = R"JS((function () {
  "use strict";
  var bridgeName = @BRIDGE@;
  var schemes = { "http:": true, "https:": true, "mailto:": true, "tel:": true };

  function linkOf(node) {
    for (; node; node = node.parentNode) {
      if (node.nodeType !== 1) continue;
      var name = node.localName;
      if ((name === "a" || name === "area") && node.hasAttribute("href")) return node;
    }
    return null;
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event.target);
    if (!link) return;
    var target = link.getAttribute("target");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.getAttribute("href"), document.baseURI);
    } catch (error) {
      return;
    }
    if (!schemes[url.protocol]) return;
    var bridge = window[bridgeName];
    if (!bridge) return;
    event.preventDefault();
    bridge.invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
      if (error && error.name === "AbortError") return;
      window.open(url.href, "_blank");
    });
  });
})();
)JS";

// The call's scope values as URL patterns; a value that is not {"url": pattern}
// fails the call rather than being skipped.
Result<std::vector<base::UrlPattern>> url_patterns(const std::vector<nlohmann::json>& values)
{
    std::vector<base::UrlPattern> patterns;
    for (const auto& value : values) {
        auto url = value.is_object() ? value.find("url") : value.end();
        if (!value.is_object() || url == value.end() || !url->is_string())
            return Error("opener scope: expected an object with a \"url\" text, got " +
                         value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        auto pattern = base::UrlPattern::parse(url->get_ref<const std::string&>());
        if (!pattern.ok())
            return Error("opener scope: " + pattern.error_message());
        patterns.push_back(std::move(pattern).value());
    }
    return patterns;
}

// Deny values win; otherwise an allow value must match.
Result<bool> in_scope(const ScopeValues& scopes, const base::Url& url)
{
    auto matches = [&url](const std::vector<base::UrlPattern>& patterns) {
        for (const auto& pattern : patterns)
            if (pattern.matches(url))
                return true;
        return false;
    };
    auto deny = QM_TRY(url_patterns(scopes.deny));
    if (matches(deny))
        return false;
    auto allow = QM_TRY(url_patterns(scopes.allow));
    return matches(allow);
}

void open_url(Invoke& call)
{
    const auto& arguments = call.arguments;
    auto url_text = arguments.is_object() ? arguments.find("url") : arguments.end();
    if (url_text == arguments.end() || !url_text->is_string())
        return call.responder.reject("open_url: expected {url: text}");
    const std::string& text = url_text->get_ref<const std::string&>();
    if (auto with = arguments.find("with"); with != arguments.end() && !with->is_null())
        return call.responder.reject("open_url: opening with a named application is not supported");

    auto url = base::Url::parse(text);
    if (!url.ok())
        return call.responder.reject("Not allowed to open url " + text);
    auto allowed = in_scope(call.scopes, *url);
    if (!allowed.ok())
        return call.responder.reject(allowed.error_message());
    if (!*allowed)
        return call.responder.reject("Not allowed to open url " + text);

    if (auto opened = call.app.open_with_system(url->href()); !opened.ok())
        return call.responder.reject(opened.error_message());
    call.responder.resolve("null");
}

} // namespace

std::vector<std::string> OpenerComponent::page_scripts() const
{
    std::string script(CLICK_SCRIPT_TEMPLATE);
    std::string bridge = nlohmann::json(std::string(BRIDGE_PAGE_OBJECT)).dump();
    script.replace(script.find("@BRIDGE@"), 8, bridge);
    return {std::move(script)};
}

bool OpenerComponent::invoke(std::string_view command, Invoke& call)
{
    // Paths and folders are never handed to the system from a page.
    if (command != "open_url")
        return false;
    open_url(call);
    return true;
}

} // namespace qm::platform

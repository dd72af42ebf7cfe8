#include "lib/scripts.h"

#include "context/window_pattern_error.h"

namespace qm::shell {

namespace {

std::string join_rendered(const std::vector<std::string>& hosts)
{
    std::string out;
    for (const std::string& literal : quote_hosts(hosts)) {
        // The comma goes only between entries, so an empty list renders as an empty string.
        if (!out.empty())
            out += ',';
        out += literal;
    }
    return out;
}

void append_table(std::vector<std::string>& list, const HostTable& table)
{
    for (std::string_view host : table)
        list.emplace_back(host);
}

void replace_slot(std::string& text, std::string_view slot, std::string_view value)
{
    auto at = text.find(slot);
    // Only the first occurrence is replaced; a missing slot leaves the text unchanged.
    if (at != std::string::npos)
        text.replace(at, slot.size(), value);
}

} // namespace

std::vector<std::string> quote_hosts(const std::vector<std::string>& hosts)
{
    std::vector<std::string> out;
    out.reserve(hosts.size());
    for (const std::string& host : hosts)
        out.push_back(context::debug_quoted(host));
    return out;
}

std::vector<std::string> link_click_own_hosts(const base::Url& base)
{
    std::vector<std::string> own;
    if (auto host = base.host())
        own.emplace_back(*host);
    for (std::string& sibling : app_sibling_hosts(base))
        own.push_back(std::move(sibling));
    append_table(own, PAYMENT_HOSTS);
    return own;
}

std::vector<std::string> link_click_inside_hosts(const base::Url& base)
{
    std::vector<std::string> inside = link_click_own_hosts(base);
    append_table(inside, AUTH_POPUP_HOSTS);
    append_table(inside, PAYMENT_HOSTS);
    return inside;
}

std::string fill_link_click_script(std::string_view own_rendered, std::string_view inside_rendered)
{
    std::string script(LINK_CLICK_SCRIPT);
    // The own slot comes first, so a host list can never be mistaken for a slot.
    replace_slot(script, LINK_CLICK_OWN_SLOT, own_rendered);
    // The search starts at the inside array's opening, so slot text earlier in the script is
    // passed over; without that marker find starts at npos and nothing is replaced.
    auto inside_at = script.find(LINK_CLICK_INSIDE_SLOT, script.find("var inside = ["));
    if (inside_at != std::string::npos)
        script.replace(inside_at, LINK_CLICK_INSIDE_SLOT.size(), inside_rendered);
    return script;
}

std::string link_click_script(const base::Url& base)
{
    return fill_link_click_script(join_rendered(link_click_own_hosts(base)),
                                  join_rendered(link_click_inside_hosts(base)));
}

} // namespace qm::shell

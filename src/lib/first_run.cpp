#include "lib/first_run.h"

#include <algorithm>

namespace qm::shell {

std::optional<base::Url> first_run_url(const context::ComponentSettings& settings, const BaseUrl& base)
{
    // 1-2. The "firstRun" text of the "desktop-web" section; any other shape means
    //      there is no landing page, not a broken configuration.
    auto section = settings.find(std::string(DESKTOP_WEB_SECTION));
    if (section == settings.end() || !section->second.is_object())
        return std::nullopt;
    auto member = section->second.find(FIRST_RUN_KEY);
    if (member == section->second.end() || !member->is_string())
        return std::nullopt;

    // 3. Parse it.
    auto parsed = base::Url::parse(member->get_ref<const std::string&>());
    if (!parsed)
        return std::nullopt;
    base::Url url = std::move(parsed).value();

    // 4. Only a page the application counts as its own.
    if (url.scheme() != "https" || !is_in_app(url, base))
        return std::nullopt;

    // 5-6. Same page, the kept pairs in order, then the attribution pair.
    base::FormPairs pairs = query_pairs_without_utm_medium(url.query());
    pairs.emplace_back(UTM_MEDIUM_KEY, UTM_MEDIUM_VALUE);
    url.set_query(base::form_urlencoded_serialize(pairs));
    return url;
}

base::FormPairs query_pairs_without_utm_medium(std::optional<std::string_view> query)
{
    if (!query)
        return {};
    base::FormPairs pairs = base::form_urlencoded_parse(*query);
    std::erase_if(pairs, [](const auto& pair) { return pair.first == UTM_MEDIUM_KEY; });
    return pairs;
}

} // namespace qm::shell

#pragma once
// Small helpers shared by the shell's tests.

#include "base/url.h"
#include "lib/hosts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qm::shell::test {

inline constexpr std::string_view BASE = "https://app.quillmoor.com/";

// Parses a URL that the test itself wrote; a typo fails the test loudly.
inline base::Url url(std::string_view text)
{
    auto parsed = base::Url::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error_message());
    return parsed.ok() ? std::move(parsed).value() : base::Url::parse("about:invalid").value();
}

inline BaseUrl base_url(std::optional<std::string_view> text = BASE)
{
    if (!text)
        return std::nullopt;
    return url(*text);
}

} // namespace qm::shell::test

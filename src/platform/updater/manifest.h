#pragma once
// The release manifest a feed answers with: version, optional notes and date,
// and either one archive per platform key or one archive for every platform.

#include "base/result.h"
#include "base/semver.h"
#include "base/url.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform::updater {

struct ReleaseArchive {
    base::Url url;
    std::string signature;
};

struct Manifest {
    base::SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, ReleaseArchive> platforms; // empty in the flat form
    std::optional<ReleaseArchive> flat;              // set exactly when "platforms" is absent
};

// JSON text as the feed sent it. A key given twice in one object is noted
// (the JSON stays readable, the manifest does not).
struct FeedDocument {
    nlohmann::json value;
    std::optional<std::string> duplicate_key;
};

// Fails when the text is not JSON; the message is the JSON reader's.
Result<FeedDocument> parse_feed_json(std::string_view text);

// Fails when the JSON is not a valid manifest.
Result<Manifest> read_manifest(const FeedDocument& document);

// RFC 3339 date-time, e.g. "2026-01-02T03:04:05.6+01:00".
bool is_rfc3339_date_time(std::string_view text);

} // namespace qm::platform::updater

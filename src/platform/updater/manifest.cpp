/*
 * Reads an update feed in two steps. parse_feed_json turns the text into JSON and notes the first
 * key repeated within any one object. read_manifest then refuses such a document and builds a
 * Manifest from the JSON. The version comes from "version" or its alias "name", with leading v's
 * dropped. A non-null "platforms" object selects the per-platform form; otherwise the top-level
 * "url" and "signature" make the single flat archive.
 */
#include "platform/updater/manifest.h"

#include <set>
#include <vector>

namespace qm::platform::updater {

namespace {

using json = nlohmann::json;

// Drops every leading 'v', not just one: "v1.2.3" and "vv1.2.3" both give "1.2.3".
std::string_view strip_leading_v(std::string_view text)
{
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return text;
}

// A missing key and a JSON null both read as no value; any other non-string is an error naming the
// key.
Result<std::optional<std::string>> read_optional_text(const json& manifest, const char* key)
{
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return Error(std::string("invalid type for `") + key + "`: expected a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

Result<base::Url> read_archive_url(const json& value, std::string_view where)
{
    if (!value.is_string())
        return Error("invalid type for `url`" + std::string(where) + ": expected a URL string");
    return base::Url::parse(value.get_ref<const std::string&>());
}

// Checks run in a fixed order, so an entry lacking both fields reports the missing `url`, and the
// URL's type and syntax are judged only after the signature is known to be a string.
Result<ReleaseArchive> read_platform_entry(const std::string& key, const json& entry)
{
    const std::string where = " in platform `" + key + "`";
    if (!entry.is_object())
        return Error("invalid type for platform `" + key + "`: expected an object with `url` and `signature`");
    auto url = entry.find("url");
    if (url == entry.end())
        return Error("missing field `url`" + where);
    auto signature = entry.find("signature");
    if (signature == entry.end())
        return Error("missing field `signature`" + where);
    if (!signature->is_string())
        return Error("invalid type for `signature`" + where + ": expected a string");
    base::Url archive_url = QM_TRY(read_archive_url(*url, where));
    return ReleaseArchive { std::move(archive_url), signature->get<std::string>() };
}

// Either key may carry the version, but a manifest with both is refused as a duplicate rather than
// one being preferred.
Result<base::SemVer> read_version(const json& manifest)
{
    auto version = manifest.find("version");
    auto name = manifest.find("name");
    if (version != manifest.end() && name != manifest.end())
        return Error("duplicate field `version`");
    if (version == manifest.end())
        version = name;
    if (version == manifest.end())
        return Error("missing field `version`");
    if (!version->is_string())
        return Error("invalid type for `version`: expected a string");
    return base::SemVer::parse(strip_leading_v(version->get_ref<const std::string&>()));
}

// Reads exactly `count` decimal digits at `pos` into `out`; fails without reading past the end
// when the string is too short, or when a character is not a digit.
bool digits(std::string_view s, size_t pos, size_t count, int& out)
{
    if (pos + count > s.size())
        return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Expects month in 1..12, which the caller checks first, relying on || to stop before this call.
// Year 2000 is leap (divisible by 400) and 1900 is not, so their Februaries give 29 and 28.
int days_in_month(int year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

bool is_rfc3339_date_time(std::string_view s)
{
    // full-date "T" partial-time time-offset
    int year, month, day, hour, minute, second;
    // A string shorter than four characters fails inside the first digits call; the size check of
    // 19 then guards every fixed index up to the seconds.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-'
        || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':'
        || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return false;
    // Seconds up to 60 admit a leap second.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 60)
        return false;
    size_t pos = 19;
    // A fraction needs at least one digit but may have any number: ".5" and ".123456789" pass, "."
    // alone fails.
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
        if (pos == start)
            return false;
    }
    // An offset is required, so "2026-01-02T03:04:05" alone fails.
    if (pos == s.size())
        return false;
    if (s[pos] == 'Z' || s[pos] == 'z')
        return pos + 1 == s.size();
    int offset_hour, offset_minute;
    // A numeric offset must be exactly six characters that end the string, as in "+01:00"; "+0100"
    // fails.
    return (s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && digits(s, pos + 1, 2, offset_hour)
        && s[pos + 3] == ':' && digits(s, pos + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

Result<FeedDocument> parse_feed_json(std::string_view text)
{
    FeedDocument document;
    // nlohmann keeps the last of two equal keys without a word; track the
    // keys of every open object to notice.
    std::vector<std::set<std::string>> open_objects;
    // Each object gets its own key set on a stack, so equal keys in different or nested objects
    // are not duplicates. Only the first repeated key is kept.
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty())
                open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second
                && !document.duplicate_key)
                document.duplicate_key = parsed.get<std::string>();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        document.value = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {
        // Syntax errors arrive as library exceptions; their text becomes the error message.
        return Error(e.what());
    }
    return document;
}

Result<Manifest> read_manifest(const FeedDocument& document)
{
    const json& manifest = document.value;
    if (!manifest.is_object())
        return Error("invalid type: expected a release manifest object");
    // A duplicate anywhere, nested objects included, rejects the manifest even though the JSON
    // parsed.
    if (document.duplicate_key)
        return Error("duplicate field `" + *document.duplicate_key + "`");

    Manifest out;
    out.version = QM_TRY(read_version(manifest));
    out.notes = QM_TRY(read_optional_text(manifest, "notes"));
    out.pub_date = QM_TRY(read_optional_text(manifest, "pub_date"));
    if (out.pub_date && !is_rfc3339_date_time(*out.pub_date))
        return Error("invalid value for `pub_date`: \"" + *out.pub_date + "\" is not an RFC 3339 date-time");

    // A null "platforms" counts as absent and falls through to the flat form. Once the
    // per-platform form is chosen, the top-level url and signature are not read and flat stays
    // unset.
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return Error("invalid type for `platforms`: expected an object");
        for (const auto& [key, entry] : platforms->items()) {
            ReleaseArchive archive = QM_TRY(read_platform_entry(key, entry));
            out.platforms.emplace(key, std::move(archive));
        }
        return out;
    }

    auto url = manifest.find("url");
    if (url == manifest.end())
        return Error("the `url` field was not set on the updater response");
    auto signature = manifest.find("signature");
    if (signature == manifest.end())
        return Error("the `signature` field was not set on the updater response");
    if (!signature->is_string())
        return Error("invalid type for `signature`: expected a string");
    base::Url archive_url = QM_TRY(read_archive_url(*url, ""));
    out.flat = ReleaseArchive { std::move(archive_url), signature->get<std::string>() };
    return out;
}

} // namespace qm::platform::updater

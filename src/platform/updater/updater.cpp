/*
 * Turns settings and the running version into an Updater, then asks its feed endpoints in order
 * for a release manifest and builds an UpdateOffer from an accepted one. finish resolves the
 * endpoints, the executable's path, the bundle around it and the parsed version. check fills each
 * endpoint's template, fetches it, and lets handle_answer decide whether to stop, skip or accept.
 * An accepted manifest is offered only for a newer version (or, with downgrades allowed, a
 * different one), using the flat archive or the best matching platform key.
 */
#include "platform/updater/updater.h"

#include "platform/updater/build_target.h"
#include "platform/updater/http_client.h"
#include "platform/updater/manifest.h"

#include <system_error>

namespace qm::platform::updater {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // Searching resumes after the inserted text, so a replacement that itself contains `from` is
    // not matched again.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

Result<fs::path> running_executable()
{
    std::error_code error;
    // /proc/self/exe links to the running binary; when the link cannot be read, its error message
    // becomes the failure.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return Error(error.message());
    return path;
}

std::string quoted_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    // Each item is quoted, and every item but the first gets a leading comma: items a and b give
    // ["a", "b"].
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

// What the check does with one feed answer.
struct FeedOutcome {
    // NoUpdate ends the check with no offer, Fail ends it with the error, Remember moves on
    // keeping the error, Ignore moves on without one, and Manifest accepts this answer.
    enum class Kind { NoUpdate, Manifest, Remember, Fail, Ignore } kind;
    std::optional<Error> error;
    FeedDocument document;
    Manifest manifest;
};

FeedOutcome handle_answer(const Result<HttpResponse>& answer)
{
    // A transport failure does not end the check: the next endpoint is tried, and this error
    // surfaces only if none succeeds.
    if (!answer.ok())
        return { FeedOutcome::Kind::Remember, answer.error(), {}, {} };
    const HttpResponse& response = answer.value();
    // 204 means the feed has nothing for this build, which stops the check before any later
    // endpoint is asked.
    if (response.status == 204)
        return { FeedOutcome::Kind::NoUpdate, std::nullopt, {}, {} };
    // Other non-2xx statuses are skipped without an error, so they never become the reported
    // failure.
    if (response.status < 200 || response.status > 299)
        return { FeedOutcome::Kind::Ignore, std::nullopt, {}, {} };
    if (response.body_error)
        return { FeedOutcome::Kind::Fail, response.body_error, {}, {} };
    auto document = parse_feed_json(response.body_text());
    if (!document.ok()) {
        Error error("error decoding response body: " + document.error_message() + " for url (" + response.url + ")");
        return { FeedOutcome::Kind::Fail, std::move(error), {}, {} };
    }
    // Valid JSON that is not a usable manifest is remembered and skipped, unlike a body that is
    // not JSON at all, which fails the check.
    auto manifest = read_manifest(document.value());
    if (!manifest.ok())
        return { FeedOutcome::Kind::Remember, manifest.error(), {}, {} };
    return { FeedOutcome::Kind::Manifest, std::nullopt, std::move(document).value(), std::move(manifest).value() };
}

} // namespace

std::vector<std::string> platform_keys()
{
    // Best first: target-arch-bundle_type, then target-arch, so a manifest without a
    // bundle-specific entry still matches.
    std::string key = std::string(k_target) + "-" + std::string(k_arch);
    return { key + "-" + std::string(k_bundle_type), key };
}

Result<fs::path> bundle_location_for(const fs::path& executable)
{
    const Error not_found("Failed to determine updater package extract path.");
    fs::path directory = executable.parent_path();
    if (directory.empty())
        return not_found;
    // Only a path containing Contents/MacOS counts as inside an app bundle:
    // /A/X.app/Contents/MacOS/x gives /A/X.app, while /opt/x/bin/x gives /opt/x/bin.
    if (directory.string().find("Contents/MacOS") == std::string::npos)
        return directory;
    fs::path contents = directory.parent_path();
    fs::path bundle = contents.parent_path();
    // Parents that stop changing or run out mean the path is too short to hold Contents and a
    // bundle above it.
    if (contents.empty() || bundle.empty() || contents == directory || bundle == contents)
        return not_found;
    return bundle;
}

std::string encode_version_for_url(std::string_view version)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : version) {
        auto byte = uint8_t(c);
        // These bytes become %XX in uppercase hex: 1.0.0+b1 gives 1.0.0%2Bb1, since '+' is 0x2B.
        if (byte < 0x20 || byte >= 0x7F || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string fill_endpoint_template(std::string text, std::string_view encoded_version)
{
    // The href may already carry the braces percent-encoded as %7B and %7D, so the encoded markers
    // are replaced before the plain ones.
    replace_all(text, "%7B%7Bcurrent_version%7D%7D", encoded_version);
    replace_all(text, "%7B%7Btarget%7D%7D", k_target);
    replace_all(text, "%7B%7Barch%7D%7D", k_arch);
    replace_all(text, "%7B%7Bbundle_type%7D%7D", k_bundle_type);
    replace_all(text, "{{current_version}}", encoded_version);
    replace_all(text, "{{target}}", k_target);
    replace_all(text, "{{arch}}", k_arch);
    replace_all(text, "{{bundle_type}}", k_bundle_type);
    return text;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, std::string running_version)
    : m_settings(std::move(settings))
    , m_running_version(std::move(running_version))
{
}

Result<void> UpdaterBuilder::set_endpoints(std::vector<base::Url> endpoints)
{
    // The list is checked against the transport before being stored, so a rejected list leaves any
    // earlier override in place.
    QM_TRY_VOID(check_endpoint_rule(endpoints, m_settings.transport));
    m_endpoints = std::move(endpoints);
    return success();
}

Result<Updater> UpdaterBuilder::finish() const
{
    Updater updater;
    // 1. Endpoints: the replacement list, else the configured ones.
    updater.m_endpoints = m_endpoints ? *m_endpoints : m_settings.endpoints;
    // An override replaces the configured list even when it is empty, so an empty override fails
    // here instead of falling back.
    if (updater.m_endpoints.empty())
        return Error("Updater does not have any endpoints set.");
    // 2. Target and architecture are constants of the build (build_target.h).
    // 3. The running executable, 4. and the bundle around it.
    fs::path executable = QM_TRY(running_executable());
    updater.m_bundle_location = QM_TRY(bundle_location_for(executable));

    updater.m_running_version = QM_TRY(base::SemVer::parse(m_running_version));
    updater.m_settings = m_settings;
    updater.m_headers = m_headers;
    updater.m_limits = m_limits;
    return updater;
}

Result<std::optional<UpdateOffer>> Updater::check() const
{
    // 1. Ask for JSON unless the caller's headers say otherwise.
    HeaderList headers = with_default_header(m_headers, "Accept", "application/json");
    const std::string encoded_version = encode_version_for_url(m_running_version.to_string());

    // 2. One endpoint after the other, until one gives a manifest.
    std::optional<Error> last_error;
    std::optional<FeedOutcome> accepted;
    for (const base::Url& endpoint : m_endpoints) {
        // A filled template that does not parse as a URL ends the whole check, without trying
        // later endpoints.
        base::Url url = QM_TRY(base::Url::parse(fill_endpoint_template(endpoint.href(), encoded_version)));
        HttpRequest request { url.href(), headers, m_settings.certificates, m_settings.hostnames,
            m_limits.for_feed(), {} };
        FeedOutcome outcome = handle_answer(http_get(request));
        switch (outcome.kind) {
        case FeedOutcome::Kind::NoUpdate:
            return std::optional<UpdateOffer>();
        case FeedOutcome::Kind::Fail:
            return *outcome.error;
        case FeedOutcome::Kind::Remember:
            // Each remembered error replaces the previous one, so the last failing endpoint's
            // error is the one reported.
            last_error = outcome.error;
            continue;
        case FeedOutcome::Kind::Ignore:
            continue;
        case FeedOutcome::Kind::Manifest:
            accepted = std::move(outcome);
            break;
        }
        // Reached only from the Manifest case, since every other case returns or continues; this
        // leaves the loop holding the accepted answer.
        break;
    }
    // 3. Nothing usable.
    if (!accepted) {
        // Ignored endpoints leave no error, so when every endpoint answered non-2xx the generic
        // message is returned.
        if (last_error)
            return *last_error;
        return Error("Could not fetch a valid release JSON from the remote");
    }

    // 4. Decision: newer, or with downgrades allowed, merely different.
    const Manifest& manifest = accepted->manifest;
    // With downgrades allowed, any different version is offered, older ones too; otherwise the
    // manifest's version must compare greater. Running 1.0.1 against a manifest of 1.0.0 gives an
    // offer only with downgrades allowed.
    bool offered = m_settings.allow_downgrades ? !(manifest.version == m_running_version)
                                               : base::compare_with_build(manifest.version, m_running_version) > 0;
    if (!offered)
        return std::optional<UpdateOffer>();

    // 5. This platform's archive.
    const ReleaseArchive* archive = manifest.flat ? &*manifest.flat : nullptr;
    if (!archive) {
        const auto keys = platform_keys();
        for (const auto& key : keys) {
            if (auto it = manifest.platforms.find(key); it != manifest.platforms.end()) {
                archive = &it->second;
                break;
            }
        }
        if (!archive) {
            return Error("None of the fallback platforms `" + quoted_list(keys)
                + "` were found in the response `platforms` object");
        }
    }

    // 6. The offer.
    UpdateOffer offer;
    offer.version = manifest.version.to_string();
    offer.download_url = archive->url.href();
    offer.signature = archive->signature;
    offer.notes = manifest.notes;
    offer.date = manifest.pub_date;
    offer.manifest = std::move(accepted->document.value);
    offer.running_version = m_running_version.to_string();
    offer.target = std::string(k_target);
    offer.bundle_location = m_bundle_location;
    offer.settings = OfferSettings {
        m_settings.pubkey,
        m_settings.require_signed_version ? base::RequireSignedVersion::Yes : base::RequireSignedVersion::No,
        m_settings.certificates,
        m_settings.hostnames,
        m_headers,
        m_settings.windows,
        m_limits,
    };
    return std::optional<UpdateOffer>(std::move(offer));
}

} // namespace qm::platform::updater

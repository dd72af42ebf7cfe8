#pragma once
// The updater: asks the feed endpoints for a release manifest, decides whether
// it offers a version to this build, downloads the offered archive and checks
// its signature.
//
//     auto builder = UpdaterBuilder(settings, "1.0.1");
//     QM_TRY_VOID(builder.set_endpoints({feed_url}));   // optional override
//     Updater updater = QM_TRY(builder.finish());
//     std::optional<UpdateOffer> offer = QM_TRY(updater.check());
//     if (offer) bytes = QM_TRY(download(*offer, {}));
//
// Everything here blocks the calling thread on the network.

#include "base/minisign.h"
#include "base/result.h"
#include "base/semver.h"
#include "base/url.h"
#include "platform/updater/http_client.h"
#include "platform/updater/settings.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform::updater {

// What ends a feed request or a download that will not finish. Not a setting: the
// figures are the program's own (tests choose smaller ones).
struct UpdaterLimits {
    std::chrono::milliseconds connect_time = k_connect_time;
    std::chrono::milliseconds stall_time = k_stall_time;
    // A feed answer is a short JSON document.
    uint64_t feed_bytes = uint64_t(1) << 20;
    // An archive stays whole in memory until the install at exit.
    uint64_t archive_bytes = k_archive_bytes;

    TransferLimits for_feed() const { return { connect_time, stall_time, feed_bytes }; }
    TransferLimits for_archive() const { return { connect_time, stall_time, archive_bytes }; }
};

// What download and install need from the settings.
struct OfferSettings {
    std::string pubkey;
    base::RequireSignedVersion require_signed_version = base::RequireSignedVersion::No;
    CertificateCheck certificates = CertificateCheck::Verify;
    HostnameCheck hostnames = HostnameCheck::Verify;
    HeaderList headers;
    WindowsSettings windows;
    UpdaterLimits limits;
};

struct UpdateOffer {
    std::string version;          // canonical text of the offered version ("v1.4.0" gives "1.4.0")
    std::string download_url;     // absolute URL of this platform's archive
    std::string signature;        // base64 of the minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> date; // RFC 3339, as the manifest wrote it
    nlohmann::json manifest;      // the whole accepted answer
    std::string running_version;
    std::string target;
    std::filesystem::path bundle_location;
    OfferSettings settings;
};

class Updater {
public:
    // No offer when the feed has nothing newer (or, with downgrades allowed,
    // nothing different) for this build.
    Result<std::optional<UpdateOffer>> check() const;

    const std::vector<base::Url>& endpoints() const { return m_endpoints; }
    const std::filesystem::path& bundle_location() const { return m_bundle_location; }

private:
    friend class UpdaterBuilder;
    Updater() = default;

    UpdaterSettings m_settings;
    std::vector<base::Url> m_endpoints;
    HeaderList m_headers;
    UpdaterLimits m_limits;
    base::SemVer m_running_version;
    std::filesystem::path m_bundle_location;
};

class UpdaterBuilder {
public:
    // `running_version` is the package version of the running shell.
    UpdaterBuilder(UpdaterSettings settings, std::string running_version);

    // Replaces the configured endpoints for this updater; the endpoint rule
    // applies to the new list.
    Result<void> set_endpoints(std::vector<base::Url> endpoints);
    // Headers added to the feed and download requests.
    void set_headers(HeaderList headers) { m_headers = std::move(headers); }
    // How long requests may stall and how large their bodies may be.
    void set_limits(const UpdaterLimits& limits) { m_limits = limits; }

    Result<Updater> finish() const;

private:
    UpdaterSettings m_settings;
    std::string m_running_version;
    std::optional<std::vector<base::Url>> m_endpoints;
    HeaderList m_headers;
    UpdaterLimits m_limits;
};

// The application bundle around an executable: its directory, or two levels
// above it when the directory's path contains "Contents/MacOS".
Result<std::filesystem::path> bundle_location_for(const std::filesystem::path& executable);

// Percent-encodes a version for a URL: control bytes, DEL, non-ASCII and "+".
std::string encode_version_for_url(std::string_view version);

// Fills the {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}
// markers of an endpoint's text, in their percent-encoded and plain forms.
std::string fill_endpoint_template(std::string text, std::string_view encoded_version);

// The platform keys looked up in a manifest, best first.
std::vector<std::string> platform_keys();

struct DownloadCallbacks {
    // Each chunk's size and, when the server said so, the whole length.
    std::function<void(size_t chunk_size, std::optional<uint64_t> content_length)> on_chunk;
    std::function<void()> on_finish;
};

// Downloads the offered archive into memory and verifies its signature.
Result<base::ByteBuffer> download(const UpdateOffer& offer, const DownloadCallbacks& callbacks);

// Verifies archive bytes against the offer's signature, key and version.
Result<void> verify(const UpdateOffer& offer, std::span<const uint8_t> archive);

} // namespace qm::platform::updater

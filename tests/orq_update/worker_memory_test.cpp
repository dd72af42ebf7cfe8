// The worker's memory while it receives: a feed or an archive larger than its limit is
// refused as it arrives, and an archive that fits takes about its own size, also
// when the server does not announce its length. Measured as the growth of the
// process's peak resident size (VmHWM) over one cycle.

#include "update_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::orq_update {
namespace {

using namespace testing;

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t ARCHIVE_LIMIT = 48 * MiB;
// What the process may grow by beside the body itself: TLS, libcurl, the server's
// own buffers.
constexpr uint64_t OVERHEAD = 12 * MiB;

#if defined(__SANITIZE_ADDRESS__)
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif

#if QM_ADDRESS_SANITIZER
// The freed blocks that AddressSanitizer holds back to catch late uses would count in
// the figure (hundreds of MiB of TLS records); this program holds none back.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
// Its shadow memory adds an eighth of what the program writes.
constexpr uint64_t allowance(uint64_t body_kept) { return body_kept + body_kept / 8 + OVERHEAD; }
#else
// What the process may grow by while it holds `body_kept` bytes of a body.
constexpr uint64_t allowance(uint64_t body_kept) { return body_kept + OVERHEAD; }
#endif

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
uint64_t status_bytes(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;  // "  1234 kB"
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// Sets the peak resident size back to the current one; the failure's reason otherwise.
std::optional<std::string> reset_peak_memory()
{
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5" << std::flush;
    if (!clear_refs)
        return std::string("cannot reset the peak resident size through /proc/self/clear_refs: ") + std::strerror(errno);
    return std::nullopt;
}

TEST_F(UpdateService, BodiesPastTheirLimitAreRefusedAndMemoryStaysNearTheBodySize)
{
    if (auto cannot = reset_peak_memory())
        GTEST_SKIP() << *cannot;
    limits.archive_bytes = ARCHIVE_LIMIT;
    const auto archive = to_bytes("archive of 1.5.0");
    const std::string release = release_path("1.5.0");
    struct Case {
        const char* name;
        std::string path;
        test::CannedResponse response;  // replaces what offer() serves at `path`
        std::string failure;            // the start of the text after "check failed: "
        uint64_t body_kept;             // the most of the body it may hold
    };
    const std::string archive_text(archive.begin(), archive.end());
    const Case cases[] = {
        {"archive without end, length not announced", release,
         {.body = archive_text, .filler_bytes = 1024 * MiB, .length = test::BodyLength::Unannounced},
         "error reading response body: the body is larger than the limit of 48 MiB for url (", ARCHIVE_LIMIT},
        {"archive announced over the limit", release, {.body = archive_text, .filler_bytes = 64 * MiB},
         "error reading response body: the announced length of 67108880 bytes is over the limit of 48 MiB for url (",
         0},
        // As the release followed by zeros: received whole, refused by the signature
        // check. A buffer that doubled by copying would hold 32 + 32 MiB on its way.
        {"40 MiB under the limit, length not announced", release,
         {.body = archive_text, .filler_bytes = 40 * MiB, .length = test::BodyLength::Unannounced},
         "The signature verification failed", 40 * MiB},
        {"feed without end", std::string(FEED_PATH),
         {.body = R"({"version":"1.5.0","notes":")", .filler_bytes = 1024 * MiB,
          .length = test::BodyLength::Unannounced},
         "error reading response body: the body is larger than the limit of 1 MiB for url (", 1 * MiB},
    };
    run(UpdaterSetting::Enabled, [&](AppHandle app, SimBackend&) {
        app.manage(std::make_shared<Ready>());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            offer("1.5.0", archive);
            server.route(c.path, c.response);

            ASSERT_FALSE(reset_peak_memory());
            const uint64_t before = status_bytes("VmRSS");
            RecordingSleeper sleeper;
            std::string output = captured_stderr([&] { update_worker_loop(app, sleeper.sleeper(), 1); });
            const uint64_t peak = status_bytes("VmHWM");

            const std::string line = "orq-update: check failed: " + c.failure;
            EXPECT_TRUE(output.starts_with(line)) << output;
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
            // Signed: the kernel's resident counts lag by a few pages per thread.
            const int64_t growth = int64_t(peak) - int64_t(before);
            EXPECT_LT(growth, int64_t(allowance(c.body_kept))) << "grew by " << growth / int64_t(MiB) << " MiB";
            EXPECT_FALSE(waiting_update(app));
        }
    });
}

} // namespace
} // namespace qm::orq_update

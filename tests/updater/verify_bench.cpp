// How fast the updater checks a 100 MB archive's minisign signature, against
// libsodium doing the same work directly on the same bytes (the floor: hash and
// Ed25519 verification, no parsing of key or signature).
// Target: the updater reaches at least 0.9 of the direct throughput.
//
// Rows per signature format ("ED": BLAKE2b-512 of the archive, then Ed25519 over the
// hash; legacy "Ed": Ed25519 over the whole archive):
//   BM_VerifyRaw/<format>       libsodium directly (bytes_per_second)
//   BM_VerifyUpdater/<format>   updater::verify, as the download calls it
//   BM_VerifyPaired/<format>    both in turn each iteration, so that load on a
//                               shared machine hits both alike; `updater_per_raw` is
//                               the updater's throughput over the direct one
//
// Run: verify_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "platform/updater/updater.h"
#include "support/minisign_tool.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qm::test::SignatureFormat;
using Clock = std::chrono::steady_clock;

constexpr size_t k_archive_size = 100 * 1000 * 1000;
constexpr std::string_view k_version = "1.4.0";

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
    std::abort();
}

// The raw key and signature, read from the same minisign files the updater gets.
struct RawKeys {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> key;
    std::array<uint8_t, crypto_sign_BYTES> signature;
};

std::string second_line_decoded(const std::string& file_text, size_t size)
{
    size_t start = file_text.find('\n');
    size_t end = start == std::string::npos ? start : file_text.find('\n', start + 1);
    if (end == std::string::npos)
        fail("unexpected minisign file");
    std::string line = file_text.substr(start + 1, end - start - 1);
    std::string out(size, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), line.data(), line.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || length != size)
        fail("unexpected minisign line " + line);
    return out;
}

struct Signed {
    qm::platform::updater::UpdateOffer offer;
    RawKeys raw;
};

struct Fixture {
    std::vector<uint8_t> archive;
    Signed prehashed;
    Signed legacy;

    Fixture()
    {
        if (sodium_init() < 0)
            fail("libsodium could not be initialised");
        // Incompressible bytes, the same on every run.
        archive.resize(k_archive_size);
        std::array<uint8_t, randombytes_SEEDBYTES> seed{};
        randombytes_buf_deterministic(archive.data(), archive.size(), seed.data());

        qm::test::MinisignKey key;
        prehashed = sign(key, SignatureFormat::Prehashed);
        legacy = sign(key, SignatureFormat::Legacy);
    }

    Signed sign(const qm::test::MinisignKey& key, SignatureFormat format) const
    {
        // A trusted comment naming the version, as releases are signed, so that the
        // version check runs too.
        const std::string comment = "timestamp:1700000000\tfile:Quillmoor.app.tar.gz\tversion:" + std::string(k_version);
        const std::string signature_file = key.sign_file_text(archive, comment, format);

        Signed out;
        out.offer.version = std::string(k_version);
        out.offer.signature = qm::test::base64_encode(signature_file);
        out.offer.settings.pubkey = key.pubkey_b64();
        out.offer.settings.require_signed_version = qm::base::RequireSignedVersion::Yes;

        const std::string raw_key = second_line_decoded(key.pubkey_file(), 2 + 8 + crypto_sign_PUBLICKEYBYTES);
        const std::string raw_signature = second_line_decoded(signature_file, 2 + 8 + crypto_sign_BYTES);
        std::copy(raw_key.begin() + 10, raw_key.end(), out.raw.key.begin());
        std::copy(raw_signature.begin() + 10, raw_signature.end(), out.raw.signature.begin());
        return out;
    }

    const Signed& for_format(SignatureFormat format) const
    {
        return format == SignatureFormat::Prehashed ? prehashed : legacy;
    }
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

bool verify_raw(const std::vector<uint8_t>& data, const RawKeys& raw, SignatureFormat format)
{
    if (format == SignatureFormat::Legacy)
        return crypto_sign_verify_detached(raw.signature.data(), data.data(), data.size(), raw.key.data()) == 0;
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return crypto_sign_verify_detached(raw.signature.data(), digest.data(), digest.size(), raw.key.data()) == 0;
}

// The check the download runs on the archive it received.
bool verify_updater(const std::vector<uint8_t>& data, const Signed& signed_archive, benchmark::State& state)
{
    auto result = qm::platform::updater::verify(signed_archive.offer, data);
    if (!result.ok())
        state.SkipWithError(("the updater refused the archive: " + result.error().message()).c_str());
    return result.ok();
}

void BM_VerifyRaw(benchmark::State& state, SignatureFormat format)
{
    const Fixture& f = fixture();
    const Signed& s = f.for_format(format);
    for (auto _ : state) {
        if (!verify_raw(f.archive, s.raw, format)) {
            state.SkipWithError("libsodium refused the signature");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.archive.size()));
}

void BM_VerifyUpdater(benchmark::State& state, SignatureFormat format)
{
    const Fixture& f = fixture();
    const Signed& s = f.for_format(format);
    for (auto _ : state) {
        if (!verify_updater(f.archive, s, state))
            break;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.archive.size()));
}

// Manual time is the updater's; the direct check runs beside it in every iteration.
void BM_VerifyPaired(benchmark::State& state, SignatureFormat format)
{
    const Fixture& f = fixture();
    const Signed& s = f.for_format(format);
    Clock::duration raw_total{}, updater_total{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool raw_ok = verify_raw(f.archive, s.raw, format);
        auto t1 = Clock::now();
        bool updater_ok = verify_updater(f.archive, s, state);
        auto t2 = Clock::now();
        if (!raw_ok || !updater_ok) {
            if (!raw_ok)
                state.SkipWithError("libsodium refused the signature");
            break;
        }
        raw_total += t1 - t0;
        updater_total += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double raw_seconds = std::chrono::duration<double>(raw_total).count();
    const double updater_seconds = std::chrono::duration<double>(updater_total).count();
    const double bytes = double(state.iterations()) * double(f.archive.size());
    state.SetBytesProcessed(int64_t(bytes));
    if (raw_seconds > 0 && updater_seconds > 0) {
        // In the unit of bytes_per_second (1024-based), to compare at a glance.
        state.counters["raw_bytes_per_second"] =
            benchmark::Counter(bytes / raw_seconds, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["updater_per_raw"] = raw_seconds / updater_seconds;
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_VerifyRaw, prehashed, SignatureFormat::Prehashed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyUpdater, prehashed, SignatureFormat::Prehashed)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyPaired, prehashed, SignatureFormat::Prehashed)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_VerifyRaw, legacy, SignatureFormat::Legacy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyUpdater, legacy, SignatureFormat::Legacy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyPaired, legacy, SignatureFormat::Legacy)->Unit(benchmark::kMillisecond)->UseManualTime();

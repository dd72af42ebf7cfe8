// How long installing a 100 MB update takes (unpacking the gzip tar next to the
// bundle and exchanging it with the installed one), against `tar xzf` of the same
// archive into a fresh directory on the same file system.
// Target: the install takes at most 1.1 times as long as `tar xzf`.
//
// The bundle: one 70 MB executable and about 400 small resource files (text-like and
// already-compressed) in nested folders, with a few symbolic links, 100 MB in all.
// The executable comes in two kinds, each its own set of rows: binary-like bytes that
// gzip shrinks about as it shrinks a real executable, and incompressible bytes (gzip
// stores them, so writing the files dominates rather than inflating them).
// Each archive is built once, written to a file and read back so that `tar` finds it
// in the page cache; the install takes it from memory, where the updater keeps the
// downloaded bytes. Before every timed step the file system is synced, so that neither
// side pays for the other's writeback, and every step unpacks into a directory that
// did not exist before.
//
// Rows, each with /binary_like and /incompressible (wall-clock times, spawning `tar`
// included):
//   BM_TarXzf                   `tar xzf update.tar.gz -C <fresh dir>`
//   BM_InstallUpdate/small_old  install_update over a one-file old bundle (the swap and
//                               the removal of what it displaced cost next to nothing)
//   BM_InstallUpdate/full_old   the same over a full-size old bundle, whose removal is
//                               part of the install (informational)
//   BM_UnpackUpdateArchive      unpack_update_archive alone into a fresh directory
//   BM_FlushUnpackedBundle      writing an unpacked bundle through to the disk (syncfs),
//                               the install's step before the swap; the install rows
//                               include it, tar xzf syncs nothing
//   BM_InstallPaired            tar and install_update (small old bundle) in turn each
//                               iteration; `install_per_tar` is the ratio of their times
//   BM_SweepWithNothingToSweep  the clearing of earlier installs' working folders that every
//                               install does first, with nothing to clear (part of the above)
// The signature check is not part of these (verify_bench measures it): the install is
// given a verifier that accepts.
//
// Run: install_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "archive_maker.h"

#include "platform/updater/install.h"
#include "platform/updater/working_dirs.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qm::test::EntryKind;
using qm::test::TarEntry;
using Clock = std::chrono::steady_clock;

constexpr std::string_view k_top = "Quillmoor.app";
constexpr std::string_view k_executable = "Contents/MacOS/quillmoor";
constexpr size_t k_executable_size = 70 * 1000 * 1000;
constexpr size_t k_resource_max = 150 * 1000;

// Failures end the benchmark through an exception, so that the temporary directory
// is removed all the same.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// splitmix64: the same bundle on every run.
class Bytes {
public:
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    void random(std::string& out, size_t n)
    {
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = next();
            for (size_t k = 0; k < 8 && i + k < n; ++k)
                out.push_back(char(v >> (8 * k)));
        }
    }

    // Machine code, tables, padding and strings in runs, compressing about as well as
    // an executable does.
    std::string binary(size_t size)
    {
        static constexpr std::string_view strings[] = {"quillmoor_window_create", "webkit_web_view_load_uri",
            "libqm_shell.so", "GLIBC_2.34", "std::__cxx11::basic_string", "/usr/share/quillmoor/"};
        static constexpr uint8_t opcodes[] = {0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x85, 0x84, 0xc3, 0x41, 0x5d, 0x83, 0xc4,
            0x24, 0x74, 0x75, 0xff};
        std::string out;
        out.reserve(size);
        while (out.size() < size) {
            const uint64_t pick = next();
            const size_t run = 64 + (pick >> 8) % 448;
            switch (pick % 10) {
            case 0: case 1: case 2: case 3: // constants, addresses: incompressible
                random(out, run);
                break;
            case 4: case 5: case 6: // code: a small alphabet
                for (size_t i = 0; i < run; ++i)
                    out.push_back(char(opcodes[next() % sizeof opcodes]));
                break;
            case 7: case 8: // padding
                out.append(run, '\0');
                break;
            default: // symbol names
                for (size_t n = 0; n < run;) {
                    std::string_view s = strings[next() % std::size(strings)];
                    out.append(s);
                    out.push_back('\0');
                    n += s.size() + 1;
                }
            }
        }
        out.resize(size);
        return out;
    }

    std::string text(size_t size)
    {
        static constexpr std::string_view words[] = {"function", "return", "const", "window", "document", "=>",
            "quillmoor", "invoke", "event", "listener", "{", "}", "(", ")", ";", "color:", "#3a3a3a", "margin",
            "0px", "await", "async", "import", "export", "default", "null", "this", "if", "else"};
        std::string out;
        out.reserve(size + 16);
        while (out.size() < size) {
            const uint64_t v = next();
            out.append(words[v % std::size(words)]);
            out.push_back((v >> 32) % 9 == 0 ? '\n' : ' ');
        }
        out.resize(size);
        return out;
    }

private:
    uint64_t m_state = 0x5175696C6C6D6F72ull;
};

// What the executable holds: bytes that gzip shrinks about as much as a real
// executable, or bytes it cannot shrink at all (then writing dominates, not inflating).
enum class Content { BinaryLike, Incompressible };

std::vector<TarEntry> bundle_entries(Content content, size_t& unpacked_bytes)
{
    Bytes bytes;
    const std::string top(k_top);
    std::vector<TarEntry> entries;
    auto dir = [&](const std::string& path) { entries.push_back({top + "/" + path + "/", EntryKind::Dir, "", 0755}); };
    auto file = [&](const std::string& path, std::string data, mode_t mode) {
        unpacked_bytes += data.size();
        entries.push_back({top + "/" + path, EntryKind::File, std::move(data), mode});
    };

    entries.push_back({top + "/", EntryKind::Dir, "", 0755});
    dir("Contents");
    dir("Contents/MacOS");
    std::string executable;
    if (content == Content::Incompressible)
        bytes.random(executable, k_executable_size);
    else
        executable = bytes.binary(k_executable_size);
    file(std::string(k_executable), std::move(executable), 0755);
    file("Contents/Info.plist", bytes.text(2000), 0644);
    dir("Contents/Frameworks");
    dir("Contents/Frameworks/QuillmoorCore.framework");
    dir("Contents/Frameworks/QuillmoorCore.framework/Versions");
    dir("Contents/Frameworks/QuillmoorCore.framework/Versions/A");
    file("Contents/Frameworks/QuillmoorCore.framework/Versions/A/QuillmoorCore", bytes.binary(2'000'000), 0755);
    entries.push_back(
        {top + "/Contents/Frameworks/QuillmoorCore.framework/Versions/Current", EntryKind::Symlink, "A", 0777});
    entries.push_back({top + "/Contents/Frameworks/QuillmoorCore.framework/QuillmoorCore", EntryKind::Symlink,
        "Versions/Current/QuillmoorCore", 0777});
    dir("Contents/Resources");
    dir("Contents/Resources/app");
    dir("Contents/Resources/app/assets");

    // Resources: 20 folders of 4 subfolders of 5 files; one in four already compressed.
    size_t n = 0;
    for (int a = 0; a < 20; ++a) {
        const std::string folder = "Contents/Resources/app/assets/" + std::to_string(a);
        dir(folder);
        for (int b = 0; b < 4; ++b) {
            const std::string sub = folder + "/part-" + std::to_string(b);
            dir(sub);
            for (int c = 0; c < 5; ++c, ++n) {
                const size_t size = 1000 + bytes.next() % k_resource_max;
                if (n % 4 == 3) {
                    std::string data;
                    bytes.random(data, size);
                    file(sub + "/image-" + std::to_string(c) + ".png", std::move(data), 0644);
                } else {
                    file(sub + "/module-" + std::to_string(c) + ".js", bytes.text(size), 0644);
                }
            }
        }
    }
    return entries;
}

void write_whole(const fs::path& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out)
        fail("cannot write " + path.string());
}

// Reads a file to the end, so that it is in the page cache.
void read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) { }
}

struct Fixture {
    qm::test::TempDir dir;
    std::vector<uint8_t> archive;
    fs::path archive_path;
    size_t unpacked_bytes = 0;
    size_t entry_count = 0;

    explicit Fixture(Content content)
    {
        const std::vector<TarEntry> entries = bundle_entries(content, unpacked_bytes);
        entry_count = entries.size();
        archive = qm::test::make_archive(entries);
        archive_path = dir.path() / "update.tar.gz";
        write_whole(archive_path, archive);
        read_whole(archive_path);
    }
};

Fixture& fixture(Content content)
{
    if (content == Content::Incompressible) {
        static Fixture incompressible(Content::Incompressible);
        return incompressible;
    }
    static Fixture binary_like(Content::BinaryLike);
    return binary_like;
}

// Writes back what earlier steps left dirty, so that each timed step starts alike.
void sync_file_system(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail("cannot open " + path.string());
    ::syncfs(fd);
    ::close(fd);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check_unpacked(const fs::path& bundle)
{
    std::error_code ec;
    if (fs::file_size(bundle / k_executable, ec) != k_executable_size)
        fail("the bundle at " + bundle.string() + " lacks its executable");
}

void remove_tree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        fail("cannot remove " + path.string() + ": " + ec.message());
}

double run_tar(const Fixture& f, const fs::path& target)
{
    fs::create_directory(target);
    sync_file_system(target);
    const auto start = Clock::now();
    const int status = qm::platform::updater::run_and_wait(
        {"tar", "xzf", f.archive_path.string(), "-C", target.string()});
    const double elapsed = seconds_since(start);
    if (status != 0)
        fail("tar xzf failed with status " + std::to_string(status));
    check_unpacked(target / k_top);
    return elapsed;
}

enum class OldBundle { Small, Full };

double run_install(const Fixture& f, const fs::path& apps, OldBundle old_bundle)
{
    const fs::path bundle = apps / k_top;
    fs::create_directories(bundle / "Contents/MacOS");
    if (old_bundle == OldBundle::Full) {
        if (qm::platform::updater::run_and_wait({"tar", "xzf", f.archive_path.string(), "-C", apps.string()}) != 0)
            fail("cannot unpack the old bundle");
    } else {
        std::ofstream(bundle / k_executable) << "old";
    }
    sync_file_system(apps);
    const qm::platform::updater::InstallRequest request{bundle, fs::path(k_executable).filename().string(),
        [](std::span<const uint8_t>) { return qm::success(); }, nullptr};
    const auto start = Clock::now();
    auto result = qm::platform::updater::install_update(f.archive, request);
    const double elapsed = seconds_since(start);
    if (!result.ok())
        fail("install_update failed: " + result.error().message());
    check_unpacked(bundle);
    return elapsed;
}

void report_bytes(benchmark::State& state, const Fixture& f)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.unpacked_bytes));
    state.counters["archive_MB"] = double(f.archive.size()) / 1e6;
    state.counters["entries"] = double(f.entry_count);
}

// Runs a benchmark body; a failure skips the benchmark and removes what it left.
template <typename Body>
void guarded(benchmark::State& state, Content content, std::initializer_list<std::string_view> leftovers, Body body)
{
    Fixture* f = nullptr;
    try {
        f = &fixture(content);
        body(*f);
        report_bytes(state, *f);
    } catch (const std::exception& e) {
        for (std::string_view name : leftovers) {
            std::error_code ignored;
            if (f)
                fs::remove_all(f->dir.path() / name, ignored);
        }
        state.SkipWithError(e.what());
    }
}

void BM_TarXzf(benchmark::State& state, Content content)
{
    guarded(state, content, {"tar"}, [&](const Fixture& f) {
        const fs::path target = f.dir.path() / "tar";
        for (auto _ : state) {
            state.SetIterationTime(run_tar(f, target));
            remove_tree(target);
        }
    });
}

void BM_InstallUpdate(benchmark::State& state, Content content, OldBundle old_bundle)
{
    guarded(state, content, {"Applications"}, [&](const Fixture& f) {
        const fs::path apps = f.dir.path() / "Applications";
        for (auto _ : state) {
            state.SetIterationTime(run_install(f, apps, old_bundle));
            remove_tree(apps);
        }
    });
}

void BM_UnpackUpdateArchive(benchmark::State& state, Content content)
{
    guarded(state, content, {"unpacked"}, [&](const Fixture& f) {
        const fs::path target = f.dir.path() / "unpacked";
        for (auto _ : state) {
            fs::create_directory(target);
            sync_file_system(target);
            const auto start = Clock::now();
            auto result =
                qm::platform::updater::unpack_update_archive(f.archive, target, qm::platform::updater::real_fs_ops());
            state.SetIterationTime(seconds_since(start));
            if (!result.ok())
                fail("unpack_update_archive failed: " + result.error().message());
            check_unpacked(target);
            remove_tree(target);
        }
    });
}

// What writing the unpacked bundle through to the disk costs, the step that makes a power
// cut after the swap harmless: the unpack is not timed, the flush that follows is.
void BM_FlushUnpackedBundle(benchmark::State& state, Content content)
{
    guarded(state, content, {"unpacked"}, [&](const Fixture& f) {
        auto& ops = qm::platform::updater::real_fs_ops();
        const fs::path target = f.dir.path() / "unpacked";
        for (auto _ : state) {
            fs::create_directory(target);
            sync_file_system(target);
            qm::platform::updater::WritebackWatch watch;
            if (auto ec = ops.watch_writeback(target, watch))
                fail("watch_writeback failed: " + ec.message());
            auto result = qm::platform::updater::unpack_update_archive(f.archive, target, ops);
            if (!result.ok())
                fail("unpack_update_archive failed: " + result.error().message());
            const auto start = Clock::now();
            const std::error_code flushed = ops.flush_file_system(watch);
            state.SetIterationTime(seconds_since(start));
            if (flushed)
                fail("flush_file_system failed: " + flushed.message());
            remove_tree(target);
        }
    });
}

// Manual time is the install's; the order alternates so that neither side always runs
// right after the other's removal.
void BM_InstallPaired(benchmark::State& state, Content content)
{
    guarded(state, content, {"tar", "Applications"}, [&](const Fixture& f) {
        const fs::path target = f.dir.path() / "tar";
        const fs::path apps = f.dir.path() / "Applications";
        double tar_total = 0, install_total = 0;
        bool tar_first = true;
        for (auto _ : state) {
            double tar_seconds = 0, install_seconds = 0;
            if (tar_first)
                tar_seconds = run_tar(f, target);
            install_seconds = run_install(f, apps, OldBundle::Small);
            if (!tar_first)
                tar_seconds = run_tar(f, target);
            remove_tree(target);
            remove_tree(apps);
            tar_first = !tar_first;
            tar_total += tar_seconds;
            install_total += install_seconds;
            state.SetIterationTime(install_seconds);
        }
        state.counters["tar_ms"] = 1000 * tar_total / double(state.iterations());
        state.counters["install_per_tar"] = install_total / tar_total;
    });
}

// What clearing earlier installs' working folders costs when there is nothing to clear,
// as in almost every install: a temporary folder of 1,000 other entries (a busy /tmp) and
// an applications folder of 100, listed once each.
void BM_SweepWithNothingToSweep(benchmark::State& state)
{
    struct Places : qm::platform::updater::FsOps {
        fs::path tmp;
        fs::path temp_directory() override { return tmp; }
    };
    qm::test::TempDir dir;
    Places ops;
    ops.tmp = dir.path() / "tmp";
    const fs::path bundle = dir.path() / "Applications" / std::string(k_top);
    fs::create_directories(ops.tmp);
    fs::create_directories(bundle / "Contents/MacOS");
    for (int i = 0; i < 1000; ++i)
        std::ofstream(ops.tmp / ("entry-" + std::to_string(i)));
    for (int i = 0; i < 100; ++i)
        fs::create_directory(bundle.parent_path() / ("App " + std::to_string(i) + ".app"));
    const qm::platform::updater::SweepRules rules{[] { return true; }, {}};
    for (auto _ : state)
        qm::platform::updater::sweep_working_dirs(ops, bundle, rules);
}
BENCHMARK(BM_SweepWithNothingToSweep)->Unit(benchmark::kMicrosecond);

} // namespace

#define QM_INSTALL_BENCHMARKS(content_name, content)                                                                   \
    BENCHMARK_CAPTURE(BM_TarXzf, content_name, content)->Unit(benchmark::kMillisecond)->UseManualTime();               \
    BENCHMARK_CAPTURE(BM_InstallUpdate, content_name/small_old, content, OldBundle::Small)                             \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->UseManualTime();                                                                                             \
    BENCHMARK_CAPTURE(BM_InstallUpdate, content_name/full_old, content, OldBundle::Full)                               \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->UseManualTime();                                                                                             \
    BENCHMARK_CAPTURE(BM_UnpackUpdateArchive, content_name, content)->Unit(benchmark::kMillisecond)->UseManualTime();  \
    BENCHMARK_CAPTURE(BM_FlushUnpackedBundle, content_name, content)->Unit(benchmark::kMillisecond)->UseManualTime();  \
    BENCHMARK_CAPTURE(BM_InstallPaired, content_name, content)->Unit(benchmark::kMillisecond)->UseManualTime()

QM_INSTALL_BENCHMARKS(binary_like, Content::BinaryLike);
QM_INSTALL_BENCHMARKS(incompressible, Content::Incompressible);

// Unpacks arbitrary bytes as an update archive and checks that nothing lands outside
// the extraction directory. With libFuzzer (QM_FUZZ=ON) the engine supplies the bytes;
// otherwise main() runs built-in seeds (ordinary and hostile archives) and deterministic
// mutations of them, plus any files named on the command line.

#include "archive_maker.h"
#include "install_support.h"

#include "platform/updater/install.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

using namespace qm::test;

namespace {

// sandbox/ holds extract/ (the extraction directory) and sentinel; anything else appearing in
// sandbox, or a file in extract/ that shares its inode with one outside, is an escape.
struct Sandbox {
    TempDir temp;
    fs::path sandbox = temp.path() / "sandbox";
    fs::path extract = sandbox / "extract";
    fs::path sentinel = sandbox / "sentinel";
};

[[noreturn]] void escape(const std::string& what)
{
    std::fprintf(stderr, "fuzz_unpack: written outside the extraction directory: %s\n", what.c_str());
    std::abort();
}

Sandbox& the_sandbox()
{
    static Sandbox box;
    return box;
}

// Answers whether the bytes unpacked whole.
bool check_one(std::span<const uint8_t> bytes)
{
    Sandbox& box = the_sandbox();
    std::error_code ec;
    fs::remove_all(box.sandbox, ec);
    fs::create_directories(box.extract);
    write_file(box.sentinel, "sentinel");
    struct stat sentinel_st {};
    stat(box.sentinel.c_str(), &sentinel_st);

    const bool unpacked =
        qm::platform::updater::unpack_update_archive(bytes, box.extract, qm::platform::updater::real_fs_ops()).ok();

    for (const auto& path : listing(box.sandbox)) {
        if (path != "sentinel" && path != "extract" && path.rfind("extract/", 0) != 0)
            escape(path);
    }
    if (read_file_if_present(box.sentinel) != "sentinel")
        escape("sentinel changed");
    struct stat st {};
    if (stat(box.sentinel.c_str(), &st) != 0 || st.st_nlink != 1 || st.st_mode != sentinel_st.st_mode)
        escape("sentinel linked or changed mode");
    for (const auto& path : listing(box.temp.path())) {
        if (path != "sandbox" && path.rfind("sandbox/", 0) != 0)
            escape(path);
    }
    return unpacked;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)check_one({data, size});
    return 0;
}

#ifdef QM_FUZZ_STANDALONE

namespace {

std::vector<std::vector<TarEntry>> seed_entries()
{
    auto with = [](std::vector<TarEntry> extra) {
        auto entries = bundle_entries("new");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    return {
        bundle_entries("new"),
        with({{"Example.app/l", EntryKind::Symlink, "../.."}, {"Example.app/l/sentinel", EntryKind::File, "x"}}),
        with({{"Example.app/l", EntryKind::Symlink, "/"}, {"Example.app/l/tmp/x", EntryKind::File, "x"}}),
        with({{"../sentinel", EntryKind::File, "x"}, {"Example.app/../../sentinel", EntryKind::File, "x"}}),
        with({{"Example.app/h", EntryKind::Hardlink, "Example.app/../sentinel"}}),
        with({{"Example.app/h", EntryKind::Hardlink, "Example.app/Contents/MacOS/example"},
            {"Example.app/d", EntryKind::Symlink, ".."}, {"Example.app/d/x", EntryKind::File, "x"}}),
        with({{"./x/../../y", EntryKind::File, "y"}, {"Example.app/f", EntryKind::Fifo, ""}}),
    };
}

// Mutates the tar (before compression) so that the gzip layer stays valid and the
// tar reader sees the damage.
std::vector<uint8_t> mutated(const std::vector<TarEntry>& entries, std::mt19937& rng)
{
    auto tar = make_archive(entries, Compression::None);
    std::uniform_int_distribution<size_t> at(0, tar.size() - 1);
    const char* tokens[] = {"..", "/", "../", "./", "sentinel", "\0", "Example.app/"};
    for (int n = std::uniform_int_distribution<int>(1, 8)(rng); n > 0; --n) {
        if (rng() % 3 == 0) {
            std::string token = tokens[rng() % std::size(tokens)];
            size_t pos = at(rng);
            for (size_t i = 0; i < token.size() && pos + i < tar.size(); ++i)
                tar[pos + i] = static_cast<uint8_t>(token[i]);
        } else {
            tar[at(rng)] = static_cast<uint8_t>(rng());
        }
    }
    return gzip(tar);
}

// A random archive built from path pieces that tend to escape: "..", links, absolute paths.
std::vector<TarEntry> random_entries(std::mt19937& rng, const fs::path& sandbox)
{
    const std::string pieces[] = {"Example.app", "..", ".", "", "l", "d", "sentinel", "x", "extract"};
    const std::string targets[] = {"..", "../..", "/", "l", "d", sandbox.string(), (sandbox / "sentinel").string()};
    auto random_path = [&] {
        std::string path = rng() % 8 == 0 ? "/" : "";
        for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n)
            path += pieces[rng() % std::size(pieces)] + (n > 1 ? "/" : "");
        return path;
    };
    std::vector<TarEntry> entries = bundle_entries("new");
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
        TarEntry e;
        e.path = random_path();
        e.kind = static_cast<EntryKind>(rng() % 5);
        if (e.kind == EntryKind::Symlink)
            e.data = rng() % 2 ? targets[rng() % std::size(targets)] : random_path();
        else if (e.kind == EntryKind::Hardlink)
            e.data = rng() % 2 ? "Example.app/Contents/MacOS/example" : random_path();
        else if (e.kind == EntryKind::File)
            e.data.assign(1, 'x'); // not = "x": GCC 12 warns wrongly (-Wrestrict)
        e.mode = static_cast<mode_t>(rng() % 010000);
        entries.push_back(e);
    }
    return entries;
}

} // namespace

int main(int argc, char** argv)
{
    size_t runs = 0;
    size_t whole = 0;
    for (int i = 1; i < argc; ++i) {
        auto text = read_file_if_present(argv[i]).value_or("");
        whole += check_one({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        ++runs;
    }
    if (argc == 1) {
        std::mt19937 rng(20261216);
        for (const auto& entries : seed_entries()) {
            whole += check_one(make_archive(entries));
            ++runs;
            for (int m = 0; m < 60; ++m, ++runs)
                whole += check_one(mutated(entries, rng));
        }
        for (int m = 0; m < 1000; ++m, ++runs)
            whole += check_one(make_archive(random_entries(rng, the_sandbox().sandbox)));
    }
    std::printf("fuzz_unpack: %zu inputs (%zu unpacked whole), nothing written outside\n", runs, whole);
    return 0;
}

#endif

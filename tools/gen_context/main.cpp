// gen_context: turns the shell's configuration document, its capability
// documents, the frontend folder and the window icon into C++ sources.
//
//   gen_context --document config/shell.conf.json --capabilities config
//               --icon icons/qm-direct/icon.png --out build/generated
//
// Any error stops the build with a message naming the document and the key.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "capabilities.h"
#include "embedded_files.h"
#include "shell_document.h"

namespace {

namespace fs = std::filesystem;

// The four paths given on the command line; each starts empty, and an empty path means its flag
// was not given.
struct Options {
    fs::path document;
    fs::path capabilities;
    fs::path icon;
    fs::path out;
};

// Reads the arguments as flag and value pairs, each flag taking the next argument as its value, so
// a flag given twice keeps its last value; "--out" as the final argument fails with "gen_context:
// --out needs a value".
qm::Result<Options> parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc)
            return qm::Error("gen_context: " + std::string(flag) + " needs a value");
        const fs::path value = argv[++i];
        if (flag == "--document")
            options.document = value;
        else if (flag == "--capabilities")
            options.capabilities = value;
        else if (flag == "--icon")
            options.icon = value;
        else if (flag == "--out")
            options.out = value;
        else
            return qm::Error("gen_context: unknown option " + std::string(flag));
    }
    // The document, icon and output folder are required; the capability folder alone may be left
    // out.
    if (options.document.empty() || options.icon.empty() || options.out.empty())
        return qm::Error("usage: gen_context --document FILE [--capabilities DIR] --icon PNG --out DIR");
    // Without --capabilities, the capability documents are looked for in the folder that holds the
    // shell document.
    if (options.capabilities.empty())
        options.capabilities = options.document.parent_path();
    return options;
}

// Writes only when the content changed, so unchanged outputs do not recompile.
qm::Result<void> write_file(const fs::path& path, std::string_view content)
{
    {
        // A missing or unreadable old file just falls through to the write.
        std::ifstream existing(path, std::ios::binary);
        if (existing) {
            std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
            if (old == content)
                return qm::success();
        }
    }
    // The content goes to a sibling ".tmp" file and is renamed over the target only after a clean
    // write, so a failed write leaves the previous output in place.
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // The stream's failure state is checked after close, so it covers a failed open, write or
    // final flush.
    if (!file)
        return qm::Error(path.string() + ": cannot be written");
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error)
        return qm::Error(path.string() + ": " + error.message());
    return qm::success();
}

// Reads every input and builds all source texts before it creates or writes anything, so a bad
// document, asset folder, icon or capability folder stops the run with no output touched.
qm::Result<void> generate(const Options& options)
{
    const qm::gen::ShellDocument document = QM_TRY(qm::gen::read_shell_document(options.document));

    // frontendDist is resolved against the document's folder, not the working directory.
    const fs::path frontend = options.document.parent_path() / document.config.build.frontend_dist;
    const auto assets = QM_TRY(qm::gen::collect_assets(frontend));
    const std::string asset_source = QM_TRY(qm::gen::asset_table_source(assets));

    const auto pixels = QM_TRY(qm::gen::decode_icon_png(options.icon));
    const std::string capability_source = QM_TRY(qm::gen::generate_capability_tables_source(options.capabilities));

    std::error_code error;
    fs::create_directories(options.out, error);
    if (error)
        return qm::Error(options.out.string() + ": " + error.message());
    // Made absolute because icon_source writes this path into icon.cpp, so it must not depend on
    // the folder the compiler runs in.
    const fs::path rgba = fs::absolute(options.out / "icon.rgba");
    // The pixel file is written before icon.cpp, which refers to it.
    QM_TRY_VOID(write_file(rgba, std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size())));
    QM_TRY_VOID(write_file(options.out / "icon.cpp", qm::gen::icon_source(rgba)));
    QM_TRY_VOID(write_file(options.out / "asset_table.cpp", asset_source));
    QM_TRY_VOID(write_file(options.out / "shell_hosts.h", qm::gen::shell_hosts_header(document.hosts)));
    QM_TRY_VOID(write_file(options.out / "shell_context.cpp", qm::gen::shell_context_source(document)));
    QM_TRY_VOID(write_file(options.out / "capability_tables.cpp", capability_source));
    return qm::success();
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options.ok()) {
        std::fprintf(stderr, "%s\n", options.error_message().c_str());
        // Exit code 2 marks a command-line error, 1 a failure while generating.
        return 2;
    }
    auto generated = generate(*options);
    if (!generated.ok()) {
        std::fprintf(stderr, "gen_context: %s\n", generated.error_message().c_str());
        return 1;
    }
    return 0;
}

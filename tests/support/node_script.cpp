/*
 * Writes the script to a temporary file and runs it under node.
 */
#include "support/node_script.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qm::test {

std::optional<std::string> run_node_script(std::string_view script)
{
    if (std::system("command -v node >/dev/null 2>&1") != 0)
        return std::nullopt;
    TempDir dir;
    auto file = dir.path() / "page.js";
    std::ofstream(file) << script;
    std::string output;
    // Standard error is merged into the pipe. The output is returned whether or not node succeeds.
    if (FILE* pipe = ::popen(("node '" + file.string() + "' 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

} // namespace qm::test

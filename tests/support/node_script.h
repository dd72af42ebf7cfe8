#pragma once
// Runs a script under Node.js, for tests of the shell's page scripts in a small
// stand-in for a page.

#include <optional>
#include <string>
#include <string_view>

namespace qm::test {

// What the script wrote to standard output and standard error; nullopt when
// Node.js is not installed.
std::optional<std::string> run_node_script(std::string_view script);

} // namespace qm::test

#pragma once
// The texts of the privileged replacement: when the bundle's directory refuses us,
// the replacement is repeated with administrator rights by a small shell script.
//
// On macOS the script asks osascript to exchange the two paths with renamex_np and
// falls back to moves; it runs through AppleScript's "do shell script ... with
// administrator privileges", which shows the system's password prompt. On Linux
// the same moves run as a script under pkexec. Every path reaches the shell as
// one single-quoted word, so no path can inject a command.

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::platform::updater {

struct ReplacementPaths {
    std::filesystem::path extraction_dir; // holds the new bundle
    std::filesystem::path bundle;         // the bundle location
    std::filesystem::path backup_dir;     // receives the old bundle as "current_app"
};

// 'text', each single quote inside written as '\''.
std::string shell_quote(std::string_view text);

// "text" for AppleScript: backslashes doubled, double quotes preceded by a backslash.
std::string applescript_string_literal(std::string_view text);

// The JavaScript for Automation function that exchanges argv[0] and argv[1] and answers
// "swapped" or "failed".
std::string swap_function_text();

// The macOS shell script: a case statement over the swap function's answer.
std::string macos_replace_script(const ReplacementPaths& paths);

// The AppleScript that runs the macOS shell script with administrator rights.
std::string macos_privileged_applescript(const ReplacementPaths& paths);

// The Linux shell script run under pkexec: the moves of the macOS script's "failed" branch,
// with -T so that an existing directory is never entered.
std::string linux_replace_script(const ReplacementPaths& paths);

} // namespace qm::platform::updater

/*
 * Builds the shell and AppleScript texts for the privileged replacement by quoting every path with
 * shell_quote and splicing it into fixed templates. The macOS shell script is then wrapped in an
 * AppleScript string literal.
 */
#include "platform/updater/privileged_script.h"

namespace qm::platform::updater {

namespace {

std::string quoted(const std::filesystem::path& path) { return shell_quote(path.string()); }

// The old bundle is moved here, so removing backup_dir after a successful move deletes it.
std::string current_app(const ReplacementPaths& paths) { return quoted(paths.backup_dir / "current_app"); }

} // namespace

// Closes the quote, writes an escaped quote and reopens it: it's becomes 'it'\''s'; an empty text
// gives ''.
std::string shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string applescript_string_literal(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A zero return means the two paths were exchanged: the new bundle sits at the bundle location and
// the old one in the extraction directory.
std::string swap_function_text()
{
    // 2 is RENAME_SWAP.
    return "function run(argv) { ObjC.import(\"stdio\"); "
           "return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\"; }";
}

std::string macos_replace_script(const ReplacementPaths& paths)
{
    const std::string extraction = quoted(paths.extraction_dir);
    const std::string bundle = quoted(paths.bundle);
    // After a swap the extraction directory holds the old bundle, hence its removal. Any other
    // answer, such as an osascript failure with stderr discarded, exits 1 without moving anything.
    return "case \"$(/usr/bin/osascript -l JavaScript -e " + shell_quote(swap_function_text()) + " " + extraction
        + " " + bundle + " 2>/dev/null)\" in\n"
        + "swapped) rm -rf " + extraction + " ;;\n"
        + "failed) mv -f " + bundle + " " + current_app(paths) + " || exit 1\n"
        + "  if ! mv -f " + extraction + " " + bundle + "; then mv -f " + current_app(paths) + " " + bundle
        + "; exit 1; fi\n"
        + "  rm -rf " + quoted(paths.backup_dir) + " ;;\n"
        + "*) exit 1 ;;\n"
        + "esac";
}

std::string macos_privileged_applescript(const ReplacementPaths& paths)
{
    return "do shell script " + applescript_string_literal(macos_replace_script(paths))
        + " with administrator privileges";
}

std::string linux_replace_script(const ReplacementPaths& paths)
{
    const std::string extraction = quoted(paths.extraction_dir);
    const std::string bundle = quoted(paths.bundle);
    // -T makes the destination a name that is never entered as a directory, and -- keeps a path
    // starting with '-' from being read as an option.
    return "mv -f -T -- " + bundle + " " + current_app(paths) + " || exit 1\n"
        + "if ! mv -f -T -- " + extraction + " " + bundle + "; then mv -f -T -- " + current_app(paths) + " "
        + bundle + "; exit 1; fi\n"
        + "rm -rf -- " + quoted(paths.backup_dir) + "\n";
}

} // namespace qm::platform::updater

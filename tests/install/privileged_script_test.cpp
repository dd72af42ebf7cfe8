// The administrator step's texts: byte for byte for the macOS form, and the shell
// words for both forms checked by running them.

#include "install_support.h"

#include "platform/updater/privileged_script.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qm::test {
namespace {

using platform::updater::applescript_string_literal;
using platform::updater::linux_replace_script;
using platform::updater::macos_privileged_applescript;
using platform::updater::macos_replace_script;
using platform::updater::ReplacementPaths;
using platform::updater::shell_quote;
using platform::updater::swap_function_text;

// Runs the command through popen's shell and returns all of its standard output up to EOF. The
// exit status is ignored.
std::string capture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(ShellQuote, WritesSingleQuotedWords)
{
    // A single quote closes the quoted word, adds an escaped quote and reopens, so "it's" becomes
    // 'it'\''s'. Empty text still yields '' so it stays one word.
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"/Applications/Example.app", "'/Applications/Example.app'"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"say \"hi\" \\ $HOME `x`", "'say \"hi\" \\ $HOME `x`'"},
    };
    for (const auto& [text, quoted] : cases)
        EXPECT_EQ(shell_quote(text), quoted) << text;
}

TEST(ShellQuote, TheShellReadsBackTheExactText)
{
    // printf %s prints its argument verbatim. If quoting leaked, "$(echo pwned)" would print
    // "pwned", "*" would expand to file names and "~" to the home directory.
    const std::string texts[] = {"", "'", "''", "a'b\"c\\d", "$(echo pwned)", "`echo pwned`", "new\nline", "tab\there",
        "*", "~", "-n", "semi;colon && amp", "\xc3\xbc ber", "!event"};
    for (const auto& text : texts)
        EXPECT_EQ(capture("printf %s " + shell_quote(text)), text) << text;
}

TEST(AppleScriptLiteral, EscapesBackslashesAndDoubleQuotes)
{
    // Only backslashes and double quotes are escaped; single quotes pass through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain 'single'", "\"plain 'single'\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""},
    };
    for (const auto& [text, literal] : cases)
        EXPECT_EQ(applescript_string_literal(text), literal) << text;
}

// The bundle path holds an apostrophe, double quotes and a backslash, so the shell quoting and the
// AppleScript escaping are both exercised.
const ReplacementPaths k_paths{
    "/private/tmp/.quillmoor-update-AbC123",
    "/Applications/Tom's \"Q\" \\ App.app",
    "/private/tmp/.quillmoor-backup-XyZ789",
};

TEST(MacScript, SwapFunction)
{
    EXPECT_EQ(swap_function_text(),
        R"(function run(argv) { ObjC.import("stdio"); return $.renamex_np(argv[0], argv[1], 2) === 0 ? "swapped" : "failed"; })");
}

TEST(MacScript, ShellScriptForPathsWithQuotesAndBackslashes)
{
    // osascript's answer picks the branch. "swapped" removes the extraction directory, which holds
    // the old bundle after the swap. "failed" moves the bundle to the backup, moves the new one
    // in, and restores the backup if that move fails. Any other answer exits 1. osascript's stderr
    // is discarded.
    const std::string expected =
        R"EOS(case "$(/usr/bin/osascript -l JavaScript -e 'function run(argv) { ObjC.import("stdio"); return $.renamex_np(argv[0], argv[1], 2) === 0 ? "swapped" : "failed"; }' '/private/tmp/.quillmoor-update-AbC123' '/Applications/Tom'\''s "Q" \ App.app' 2>/dev/null)" in
swapped) rm -rf '/private/tmp/.quillmoor-update-AbC123' ;;
failed) mv -f '/Applications/Tom'\''s "Q" \ App.app' '/private/tmp/.quillmoor-backup-XyZ789/current_app' || exit 1
  if ! mv -f '/private/tmp/.quillmoor-update-AbC123' '/Applications/Tom'\''s "Q" \ App.app'; then mv -f '/private/tmp/.quillmoor-backup-XyZ789/current_app' '/Applications/Tom'\''s "Q" \ App.app'; exit 1; fi
  rm -rf '/private/tmp/.quillmoor-backup-XyZ789' ;;
*) exit 1 ;;
esac)EOS";
    EXPECT_EQ(macos_replace_script(k_paths), expected);
}

TEST(MacScript, AppleScriptRunsTheShellScriptAsAdministrator)
{
    // This is the same script inside an AppleScript literal: each backslash is doubled and each
    // double quote is escaped, so '\'' appears as '\\''.
    const std::string expected =
        R"EOS(do shell script "case \"$(/usr/bin/osascript -l JavaScript -e 'function run(argv) { ObjC.import(\"stdio\"); return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\"; }' '/private/tmp/.quillmoor-update-AbC123' '/Applications/Tom'\\''s \"Q\" \\ App.app' 2>/dev/null)\" in
swapped) rm -rf '/private/tmp/.quillmoor-update-AbC123' ;;
failed) mv -f '/Applications/Tom'\\''s \"Q\" \\ App.app' '/private/tmp/.quillmoor-backup-XyZ789/current_app' || exit 1
  if ! mv -f '/private/tmp/.quillmoor-update-AbC123' '/Applications/Tom'\\''s \"Q\" \\ App.app'; then mv -f '/private/tmp/.quillmoor-backup-XyZ789/current_app' '/Applications/Tom'\\''s \"Q\" \\ App.app'; exit 1; fi
  rm -rf '/private/tmp/.quillmoor-backup-XyZ789' ;;
*) exit 1 ;;
esac" with administrator privileges)EOS";
    EXPECT_EQ(macos_privileged_applescript(k_paths), expected);
}

TEST(LinuxScript, MovesWithoutEnteringDirectories)
{
    // -T treats the destination as a file, so mv never moves into an existing directory, and --
    // ends the options before the paths.
    const std::string expected =
        R"EOS(mv -f -T -- '/Applications/Tom'\''s "Q" \ App.app' '/private/tmp/.quillmoor-backup-XyZ789/current_app' || exit 1
if ! mv -f -T -- '/private/tmp/.quillmoor-update-AbC123' '/Applications/Tom'\''s "Q" \ App.app'; then mv -f -T -- '/private/tmp/.quillmoor-backup-XyZ789/current_app' '/Applications/Tom'\''s "Q" \ App.app'; exit 1; fi
rm -rf -- '/private/tmp/.quillmoor-backup-XyZ789'
)EOS";
    EXPECT_EQ(linux_replace_script(k_paths), expected);
}

// The macOS script's branches, run here with a stand-in for osascript that answers as told
// ("swapped" after exchanging the two paths itself).
class MacScriptBranches : public ::testing::Test {
protected:
    // The root directory name holds an apostrophe, double quotes and a backslash, so the real
    // shell has to read the quoted paths back correctly.
    MacScriptBranches() : root(temp.path() / "it's \"odd\" \\ here")
    {
        paths = {root / ".quillmoor-update-AAAAAA", root / "Example App.app", root / ".quillmoor-backup-BBBBBB"};
        write_bundle(paths.bundle, "old");
        write_bundle(paths.extraction_dir, "new");
        fs::create_directories(paths.backup_dir);
    }

    // The osascript command line is -l JavaScript -e followed by the function text, the extraction
    // directory and the bundle. So $5 is the extraction directory and $6 is the bundle, which the
    // "swapped" answer exchanges before printing.
    int run_with_answer(const std::string& answer)
    {
        const fs::path fake = temp.path() / "osascript";
        std::string body = "#!/bin/sh\n";
        if (answer == "swapped")
            body += "mv \"$6\" \"$6.x\" && mv \"$5\" \"$6\" && mv \"$6.x\" \"$5\" && ";
        body += "echo " + answer + "\n";
        write_file(fake, body, fs::perms(0755));
        std::string script = macos_replace_script(paths);
        // 18 is the length of "/usr/bin/osascript", and only its first occurrence is replaced.
        script.replace(script.find("/usr/bin/osascript"), 18, fake.string());
        return shell(script);
    }

    TempDir temp;
    fs::path root;
    ReplacementPaths paths;
};

TEST_F(MacScriptBranches, Swapped)
{
    EXPECT_EQ(run_with_answer("swapped"), 0);
    EXPECT_EQ(bundle_content(paths.bundle), "new");
    // After the swap the extraction directory holds the old bundle, and the swapped branch deletes
    // it.
    EXPECT_FALSE(fs::exists(paths.extraction_dir)) << "the old bundle should be removed with it";
}

TEST_F(MacScriptBranches, Failed)
{
    EXPECT_EQ(run_with_answer("failed"), 0);
    EXPECT_EQ(bundle_content(paths.bundle), "new");
    // The fallback moves succeeded, so the backup directory is removed along with the old bundle.
    EXPECT_FALSE(fs::exists(paths.backup_dir));
}

TEST_F(MacScriptBranches, FailedAndTheNewBundleCannotMoveIn)
{
    // With the extraction directory gone, the second mv fails. The script moves current_app back
    // into place and exits 1.
    fs::remove_all(paths.extraction_dir);
    EXPECT_EQ(run_with_answer("failed"), 1);
    EXPECT_EQ(bundle_content(paths.bundle), "old");
    EXPECT_FALSE(fs::exists(paths.backup_dir / "current_app"));
}

TEST_F(MacScriptBranches, AnythingElse)
{
    // An unknown answer takes the * branch: exit 1 with nothing moved.
    EXPECT_EQ(run_with_answer("compile-error"), 1);
    EXPECT_EQ(bundle_content(paths.bundle), "old");
    EXPECT_EQ(bundle_content(paths.extraction_dir), "new");
}

} // namespace
} // namespace qm::test

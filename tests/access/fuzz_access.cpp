// Fuzz entry for the bridge's access check: random call records over the shipped
// tables. Whatever the record, a caller that is not a local page is never admitted
// by a grant, a wrong key is always dropped, and a popup window is never admitted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/access.h"

namespace qm::test_generated {
qm::context::CapabilityTables build_capability_tables();
}

namespace {

using namespace qm::platform;

// The bridge's own key. Records carry it unless flag bit 16 makes the key come from the input.
constexpr std::string_view RUN_KEY = "f!3kQ0a.Zr8B/wQ+x2]m";

const qm::context::CapabilityTables& tables()
{
    static const auto built = qm::test_generated::build_capability_tables();
    return built;
}

// Command names worth hitting on purpose: every manifest command, plus odd ones.
const std::vector<std::string>& known_commands()
{
    // Built once. It starts with fixed odd names and adds "plugin:<component>|<command>" for each
    // commands_allow entry of each manifest permission. For example, a manifest key "core:window"
    // with command "title" adds "plugin:window|title".
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out{"orq_update_status", "plugin:http", "plugin:", "plugin:|", "",
                                     std::string(CHANNEL_DATA_FETCH_COMMAND), "plugin:http|fetch|x"};
        for (const auto& [key, manifest] : tables().manifests) {
            // Drops the five-character "core:" prefix, so core manifests produce the same key form
            // as the others.
            std::string component = key.starts_with("core:") ? key.substr(5) : key;
            for (const auto& [identifier, permission] : manifest.permissions)
                for (const auto& command : permission.commands_allow)
                    out.push_back("plugin:" + component + "|" + command);
        }
        return out;
    }();
    return names;
}

// Exact local origins mixed with near misses in scheme case, host, port, user info and path, for
// probing where local detection stops.
const char* const ORIGINS[] = {
    "qmshell://localhost", "qmshell://localhost/", "qmshell://localhost/a?b#c", "qmshell://evil",
    "https://app.quillmoor.com", "https://localhost", "null", "", "QMSHELL://localhost",
    "qmshell://localhost:1", "qmshell://user@localhost", "https://app.quillmoor.com/qmshell://localhost",
};
// Labels that are one step away from "main" in case, spacing or length, plus glob-like text, to
// test that labels match exactly.
const char* const WINDOWS[] = {"main", "signin-0", "Main", "main ", "", "*", "signin-*", "mai"};

// Consumes the fuzz input from the front. Past the end, byte yields 0 and text yields an empty
// string, so an input of any length, even zero, still produces a full record.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // Up to the next zero byte or the end.
    std::string text()
    {
        std::string out;
        while (m_at < m_size && m_data[m_at] != 0)
            out.push_back(static_cast<char>(m_data[m_at++]));
        // Skips the terminator so the next read starts after it. For example, bytes "ab\0cd" read
        // as "ab" and then "cd".
        if (m_at < m_size)
            ++m_at;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Aborts rather than returning, so both libFuzzer and the plain seed runner report the record as a
// crash.
[[noreturn]] void violated(const char* what, const std::string& command, const std::string& origin)
{
    std::fprintf(stderr, "access rule violated: %s (command \"%s\", origin \"%s\")\n", what, command.c_str(),
                 origin.c_str());
    std::abort();
}

// Written from the rule, not from its code: the shipped shell counts only its own
// scheme on "localhost" as local.
bool local_by_rule(const std::string& origin)
{
    // Counts an origin as local only if it parses, its scheme is "qmshell", and its host is
    // exactly "localhost". Any origin that fails to parse counts as remote.
    auto url = qm::base::Url::parse(origin);
    return url.ok() && url->scheme() == "qmshell" && url->host() == std::optional<std::string_view>("localhost");
}

} // namespace

// Each bit of the first byte picks how one field is filled. Bit 1 takes the command from the known
// list, bit 2 takes the window from WINDOWS, bit 4 copies the window into the webview, bit 8 takes
// the origin from ORIGINS, and bit 16 reads the key as text. Each cleared bit has the opposite
// effect: fields 1, 2, 4 and 8 are read as text, and the key becomes RUN_KEY. For example, with
// flags 0x03 the next byte indexes the command list and the byte after it indexes WINDOWS.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static so the bridge is built once for all runs, like the tables.
    static const BridgeAccess bridge{std::string(RUN_KEY), LocalPages::shell_defaults()};
    Reader in(data, size);
    const uint8_t flags = in.byte();
    const auto& commands = known_commands();
    // Fields are read in a fixed order, each from the bytes after the last one. Reordering these
    // reads changes what every stored seed decodes to.
    std::string command = (flags & 1) ? commands[in.byte() % commands.size()] : in.text();
    std::string window = (flags & 2) ? WINDOWS[in.byte() % std::size(WINDOWS)] : in.text();
    std::string webview = (flags & 4) ? window : in.text();
    std::string origin = (flags & 8) ? ORIGINS[in.byte() % std::size(ORIGINS)] : in.text();
    std::string key = (flags & 16) ? in.text() : std::string(RUN_KEY);

    AccessDecision decision = decide_access(tables(), bridge, CallRecord{command, window, webview, origin, key});

    // Compares the actual key rather than bit 16, since key text read from the input may happen to
    // equal RUN_KEY. A dropped record has no further properties to check.
    if (key != RUN_KEY) {
        if (decision.kind != AccessDecision::Kind::Drop)
            violated("a wrong key was answered", command, origin);
        return 0;
    }
    if (decision.kind == AccessDecision::Kind::Drop)
        violated("the right key was dropped", command, origin);
    const bool local = local_by_rule(origin);
    if (!local && !decision.grants.empty())
        violated("a remote caller was admitted by a grant", command, origin);
    if (!local && decision.kind == AccessDecision::Kind::DispatchOwn)
        violated("a remote caller reached the shell's own commands", command, origin);
    // The channel data fetch command is the only command a non-local caller may have dispatched to
    // a component.
    if (!local && decision.kind == AccessDecision::Kind::DispatchComponent && command != CHANNEL_DATA_FETCH_COMMAND)
        violated("a remote caller reached a component", command, origin);
    // A grant is allowed only when the window or the webview label is exactly "main". Labels such
    // as "Main" or "main " fail here.
    if (window != "main" && webview != "main" && !decision.grants.empty())
        violated("a window other than main was admitted", command, origin);
    // A refusal must name the command in a fixed text. For example, command "x" must be refused
    // with "Command x not allowed by ACL".
    if (decision.kind == AccessDecision::Kind::Refuse
        && decision.message != "Command " + command + " not allowed by ACL")
        violated("the refusal text is wrong", command, origin);
    return 0;
}

/*
 * Makes real minisign keys and signatures for tests by running the minisign program and reading
 * back the files it writes. MinisignKey creates its key pair at construction, in its own temporary
 * directory. Each signing call writes the bytes to a fresh file there, runs minisign over it,
 * reads the signature file and deletes both files. The helpers spawn programs without a shell,
 * read and write whole files, and base64-encode through libsodium.
 */
#include "support/minisign_tool.h"

#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace qm::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "minisign test tool: %s\n", what.c_str());
    std::abort();
}

} // namespace

// The argument pointers borrow the strings' buffers, which stay valid because argv outlives the
// spawn. posix_spawnp searches PATH, and standard error is inherited, so the tool's messages still
// reach the test log. Returns -1 when the spawn fails or the child ends by a signal.
int run_program(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // Calls waitpid again until it succeeds, for example after a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out)
        fail("cannot write " + path.string());
}

std::span<const uint8_t> as_bytes(std::string_view text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so the buffer is one
// longer than the text: 3 bytes, padded, give a length of 5 and a 4-character result.
std::string base64_encode(std::string_view bytes, bool padded)
{
    int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        variant);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

MinisignKey::MinisignKey()
{
    // Writes key.pub and key.sec into this key's directory; sign_file_text signs with key.sec.
    if (run_program({ "minisign", "-G", "-W", "-p", (m_dir.path() / "key.pub").string(), "-s",
            (m_dir.path() / "key.sec").string() })
        != 0)
        fail("`minisign -G -W` failed (is the minisign package installed?)");
}

std::string MinisignKey::pubkey_file() const { return read_file(m_dir.path() / "key.pub"); }

std::string MinisignKey::pubkey_b64() const { return base64_encode(pubkey_file(), false); }

std::string MinisignKey::sign_file_text(std::span<const uint8_t> data, std::string_view trusted_comment,
    SignatureFormat format) const
{
    // One atomic counter serves every key and thread, so each call gets its own data file and
    // concurrent calls do not overwrite each other's input or signature.
    static std::atomic<int> counter = 0;
    fs::path file = m_dir.path() / ("data-" + std::to_string(counter++));
    write_file(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    std::vector<std::string> argv = { "minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m", file.string() };
    if (!trusted_comment.empty()) {
        argv.push_back("-t");
        argv.emplace_back(trusted_comment);
    }
    if (format == SignatureFormat::Legacy)
        argv.push_back("-l");
    if (run_program(argv) != 0)
        fail("`minisign -S` failed");
    // minisign writes the signature next to the signed file, with .minisig appended to its name.
    std::string text = read_file(file.string() + ".minisig");
    fs::remove(file);
    fs::remove(file.string() + ".minisig");
    return text;
}

std::string MinisignKey::sign(std::span<const uint8_t> data, std::string_view trusted_comment,
    SignatureFormat format) const
{
    return base64_encode(sign_file_text(data, trusted_comment, format));
}

} // namespace qm::test

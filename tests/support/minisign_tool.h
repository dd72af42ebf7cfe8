#pragma once
// Real minisign signatures for tests, made by the minisign command-line tool in
// a temporary directory: a key pair without password, and signatures over given
// bytes, returned in the form the updater settings and feeds carry them (the
// whole key or signature file as one base64 text).

#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

enum class SignatureFormat { Prehashed, Legacy }; // "ED" (minisign's default) or "Ed" (-l)

class MinisignKey {
public:
    // Runs `minisign -G -W` in its own temporary directory; aborts the test
    // program when the tool is missing or fails.
    MinisignKey();

    // Base64 of the public-key file, without padding.
    std::string pubkey_b64() const;
    // The public-key file itself.
    std::string pubkey_file() const;

    // Signs the bytes; an empty trusted comment keeps minisign's default one
    // (timestamp and file name, no version). Returns the signature file's text.
    std::string sign_file_text(std::span<const uint8_t> data, std::string_view trusted_comment = {},
        SignatureFormat format = SignatureFormat::Prehashed) const;
    // The same, as base64 of the signature file (padded, as `base64 -w0` writes it).
    std::string sign(std::span<const uint8_t> data, std::string_view trusted_comment = {},
        SignatureFormat format = SignatureFormat::Prehashed) const;

private:
    TempDir m_dir;
};

std::string base64_encode(std::string_view bytes, bool padded = true);
std::span<const uint8_t> as_bytes(std::string_view text);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Runs a program (no shell) with standard input from /dev/null and standard
// output discarded; returns its exit status.
int run_program(const std::vector<std::string>& argv);

} // namespace qm::test

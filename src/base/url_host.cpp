// Host parsing: domains (through UTS #46), IPv4 in all the legacy notations the
// web accepts, IPv6, and the opaque hosts of non-special URLs.

#include "base/url.h"
#include "base/url_internal.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace qm::base {

namespace url_detail {

std::string percent_decode(std::string_view input)
{
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) && is_ascii_hex_digit(input[i + 2])) {
            out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace url_detail

namespace {

using namespace url_detail;

constexpr ByteTable make_forbidden_table(bool domain)
{
    ByteTable table{};
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18))
        table[static_cast<uint8_t>(c)] = true;
    if (domain) {
        for (int c = 0; c < 0x20; ++c)
            table[c] = true;
        table['%'] = true;
        table[0x7f] = true;
    }
    return table;
}

constexpr ByteTable forbidden_host_table = make_forbidden_table(false);
constexpr ByteTable forbidden_domain_table = make_forbidden_table(true);

bool contains_any(std::string_view text, const ByteTable& table)
{
    return std::any_of(text.begin(), text.end(), [&](char c) { return table[static_cast<uint8_t>(c)]; });
}

// ---- IPv4 -------------------------------------------------------------------

// IPv4 number parser: decimal, octal with a leading 0, hex with 0x. Values
// are clamped so that overlong inputs stay above every accepted limit.
std::optional<uint64_t> parse_ipv4_number(std::string_view input)
{
    // 1. If input is the empty string, then return failure.
    if (input.empty())
        return std::nullopt;
    // 2. Pick the radix from the prefix.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 3. If input is the empty string, then return 0.
    if (input.empty())
        return 0;
    // 4-5. Every code point must be a digit of the radix.
    uint64_t value = 0;
    for (char c : input) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix)
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > (uint64_t{1} << 40))
            value = uint64_t{1} << 40; // far past 2^32: only "too big" matters now
    }
    return value;
}

// Splits on '.' and drops one trailing empty part, as the IPv4 parser does;
// more than four parts are only counted.
struct Parts {
    std::array<std::string_view, 4> items;
    size_t count = 0;
    bool too_many = false;
};

Parts split_ipv4_parts(std::string_view input)
{
    if (!input.empty() && input.back() == '.' && input.size() > 1)
        input.remove_suffix(1);
    Parts parts;
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        if (parts.count == parts.items.size()) {
            parts.too_many = true;
            return parts;
        }
        parts.items[parts.count++] = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view input)
{
    // 1-2. Take the last part, ignoring one trailing empty part.
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty())
            return false;
    }
    size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    // 3. All ASCII digits.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    // 4. Or a hex number such as "0x" or "0x1F".
    return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view input)
{
    // 1-3. Split; more than four parts fail.
    Parts parts = split_ipv4_parts(input);
    if (parts.too_many)
        return Error("invalid IPv4 address");
    // 4. Parse each part.
    std::array<uint64_t, 4> numbers{};
    for (size_t i = 0; i < parts.count; ++i) {
        auto number = parse_ipv4_number(parts.items[i]);
        if (!number)
            return Error("invalid IPv4 address");
        numbers[i] = *number;
    }
    // 5-6. Only the last number may exceed 255, and it fills the rest.
    for (size_t i = 0; i + 1 < parts.count; ++i) {
        if (numbers[i] > 255)
            return Error("invalid IPv4 address");
    }
    uint64_t last = numbers[parts.count - 1];
    if (last >= (uint64_t{1} << (8 * (5 - parts.count))))
        return Error("invalid IPv4 address");
    // 7-8. Combine.
    uint64_t ipv4 = last;
    for (size_t i = 0; i + 1 < parts.count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift)
            out += '.';
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view input)
{
    const Error invalid("invalid IPv6 address");
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t pointer = 0;
    auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

    // 5. A leading "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return invalid;
        pointer += 2;
        compress = ++piece_index;
    }
    // 6. Pieces.
    while (at(pointer) != -1) {
        if (piece_index == 8)
            return invalid;
        if (at(pointer) == ':') {
            if (compress)
                return invalid;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && at(pointer) != -1 && is_ascii_hex_digit(static_cast<char>(at(pointer)))) {
            value = value * 16 + hex_value(static_cast<char>(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            // An embedded IPv4 address takes the last two pieces.
            if (length == 0)
                return invalid;
            pointer -= length;
            if (piece_index > 6)
                return invalid;
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return invalid;
                }
                if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer))))
                    return invalid;
                while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
                    unsigned number = at(pointer) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return invalid;
                    ++pointer;
                }
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return invalid;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1)
                return invalid;
        } else if (at(pointer) != -1) {
            return invalid;
        }
        address[piece_index++] = static_cast<uint16_t>(value);
    }
    // 7-8. Move the pieces after "::" to the end.
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return invalid;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address)
{
    // The first longest run of two or more zero pieces becomes "::".
    size_t best_start = 8, best_length = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        char buffer[8];
        int n = std::snprintf(buffer, sizeof buffer, "%x", address[i]);
        out.append(buffer, n);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// ---- Domains ----------------------------------------------------------------

struct UidnaDeleter {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 as the engine runs it: ICU's implementation is what WebKit itself
// uses for hosts, so mapping, normalization and validity agree byte for byte.
// The instances are immutable after creation and safe to share across threads.
const UIDNA* uts46(bool be_strict)
{
    auto open = [](uint32_t extra) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
                                          | UIDNA_NONTRANSITIONAL_TO_UNICODE | extra,
                                      &status);
        return std::unique_ptr<UIDNA, UidnaDeleter>(U_SUCCESS(status) ? idna : nullptr);
    };
    static const auto lenient = open(0);
    static const auto strict = open(UIDNA_USE_STD3_RULES);
    return be_strict ? strict.get() : lenient.get();
}

// Errors that only the strict form reports: CheckHyphens and VerifyDnsLength.
constexpr uint32_t strict_only_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
    | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
    | UIDNA_ERROR_HYPHEN_3_4;

bool has_ace_prefix(std::string_view label)
{
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-'
        && label[3] == '-';
}

// The common case: an ASCII domain without "xn--" labels maps to its lower-case form.
bool is_plain_ascii_domain(std::string_view domain)
{
    size_t label_start = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && static_cast<uint8_t>(domain[i]) >= 0x80)
            return false;
        if (i == domain.size() || domain[i] == '.') {
            if (has_ace_prefix(domain.substr(label_start, i - label_start)))
                return false;
            label_start = i + 1;
        }
    }
    return true;
}

Result<std::string> run_uts46(std::string_view domain, bool be_strict)
{
    const UIDNA* idna = uts46(be_strict);
    if (!idna) [[unlikely]]
        return Error("international domain names unavailable");
    if (domain.size() > (1u << 24)) // ICU counts in int32_t; no real host comes near this
        return Error("invalid international domain name");
    std::string out(std::max<size_t>(domain.size() * 2, 64), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<size_t>(length) + 1, '\0');
            continue;
        }
        uint32_t errors = info.errors & (be_strict ? ~0u : ~strict_only_errors);
        if (U_FAILURE(status) || errors != 0)
            return Error("invalid international domain name");
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return Error("invalid international domain name");
}

// Opaque hosts of non-special URLs keep their text, with controls and
// non-ASCII bytes percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input)
{
    // 1. Forbidden host code points fail.
    if (contains_any(input, forbidden_host_table))
        return Error("invalid host code point");
    // 2-3. A stray '%' is only a validation error; encode the rest.
    std::string out;
    out.reserve(input.size());
    append_encoded(out, input, c0_control_set);
    return out;
}

} // namespace

Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict)
{
    std::string result;
    // 1. UTS #46 ToASCII, with the ASCII fast path where it is equivalent.
    if (!be_strict && is_plain_ascii_domain(domain)) {
        result.resize(domain.size());
        std::transform(domain.begin(), domain.end(), result.begin(), ascii_lower);
    } else {
        result = QM_TRY(run_uts46(domain, be_strict));
    }
    // 2-3. An empty result fails.
    if (result.empty())
        return Error("empty host");
    // 4. Forbidden domain code points fail.
    if (contains_any(result, forbidden_domain_table))
        return Error("invalid domain code point");
    return result;
}

namespace url_detail {

Result<std::string> parse_host(std::string_view input, HostKind kind)
{
    // 1. An IPv6 address in brackets.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return Error("invalid IPv6 address");
        auto address = QM_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return serialize_ipv6(address);
    }
    // 2. Non-special URLs have opaque hosts.
    if (kind == HostKind::Opaque)
        return parse_opaque_host(input);
    // 3-4. Percent-decode, then read as UTF-8.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        domain = decoded;
    }
    // 5-6. Domain to ASCII.
    std::string ascii_domain = QM_TRY(domain_to_ascii(domain, false));
    // 7. Domains whose last label is numeric are IPv4 addresses.
    if (ends_in_a_number(ascii_domain)) {
        uint32_t address = QM_TRY(parse_ipv4(ascii_domain));
        return serialize_ipv4(address);
    }
    // 8. Otherwise the domain itself.
    return ascii_domain;
}

} // namespace url_detail

} // namespace qm::base

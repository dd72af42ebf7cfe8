#pragma once
// application/x-www-form-urlencoded: the format of URL queries that carry
// key/value pairs ("a=1&b=two+words"), read and written as the web does.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::base {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on '&' and each part at its first '='; '+' reads as a space and
// percent escapes are decoded. Empty parts are skipped; a part without '='
// gives an empty value.
FormPairs form_urlencoded_parse(std::string_view input);

// Writes pairs joined by '&': a space becomes '+', and every byte other than
// ASCII alphanumerics and "*-._" is percent-encoded with upper-case hex.
std::string form_urlencoded_serialize(const FormPairs& pairs);

} // namespace qm::base

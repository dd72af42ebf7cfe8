#pragma once
// Reading the web-platform-tests URL data (shared by the test and the benchmark).

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace qm::test {

// The data holds lone surrogates ("\\uD800"), which a JSON reader refuses. The
// web's URL parser sees them as U+FFFD (a USVString), and so do we.
inline std::string replace_lone_surrogates(const std::string& text)
{
    auto escape_at = [&](size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
            return -1;
        return std::stoi(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        int unit = escape_at(i);
        if (unit < 0) {
            out += text.substr(i, 2); // another escape, such as "\\\\"
            ++i;
            continue;
        }
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        int next = escape_at(i + 6);
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
            out += text.substr(i, 12);
            i += 11;
        } else {
            out += (high || low) ? "\\uFFFD" : text.substr(i, 6);
            i += 5;
        }
    }
    return out;
}

// The data files sit beside the tests, in the source tree.
inline std::string wpt_data_path(const std::string& name)
{
    return std::string(QM_SOURCE_DIR) + "/tests/url/data/" + name;
}

// One data file, or an error that names it.
inline Result<nlohmann::json> load_wpt_json(const std::string& name)
{
    const std::string path = wpt_data_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Error(path + ": cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return Error(path + ": read error");
    nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
    if (data.is_discarded() || !data.is_array())
        return Error(path + ": not a JSON array of test cases");
    return data;
}

} // namespace qm::test

#include "base/form_urlencoded.h"

#include <gtest/gtest.h>

using qm::base::form_urlencoded_parse;
using qm::base::form_urlencoded_serialize;
using qm::base::FormPairs;

namespace {

TEST(FormUrlencoded, Parse)
{
    struct Case {
        const char* input;
        FormPairs pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}}, // order and duplicates kept
        {"k", {{"k", ""}}},                                    // no '=': empty value
        {"a=b=c", {{"a", "b=c"}}},                              // split at the first '='
        {"=v&k=", {{"", "v"}, {"k", ""}}},
        {"&&a=1&&&b=2&", {{"a", "1"}, {"b", "2"}}}, // empty parts dropped
        {"a+b=c+d", {{"a b", "c d"}}},
        {"utm%5Fmedium=mac", {{"utm_medium", "mac"}}},
        {"%2B=%2b+", {{"+", "+ "}}}, // an encoded '+' stays a '+'
        {"%zz=%&%4=%%41", {{"%zz", "%"}, {"%4", "%A"}}},
        {"%C3%A9=%E2%82%AC", {{"\xC3\xA9", "\xE2\x82\xAC"}}},
        {"%FF=%C3", {{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}}}, // bytes that are not UTF-8 read as U+FFFD
        {"a=%00", {{"a", std::string(1, '\0')}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(form_urlencoded_parse(c.input), c.pairs) << c.input;
}

TEST(FormUrlencoded, Serialize)
{
    struct Case {
        FormPairs pairs;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"k", ""}}, "k="},
        {{{"", ""}, {"", ""}}, "=&="},
        {{{"a b", "c d"}}, "a+b=c+d"},
        {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
        {{{"a&b=c", "+%/"}}, "a%26b%3Dc=%2B%25%2F"},
        {{{"\xC3\xA9", "\xE2\x82\xAC"}}, "%C3%A9=%E2%82%AC"},
        {{{"utm_source", "desktop"}, {"utm_medium", "mac"}}, "utm_source=desktop&utm_medium=mac"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(form_urlencoded_serialize(c.pairs), c.text) << c.text;
}

TEST(FormUrlencoded, RoundTripNormalizes)
{
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"x=%20", "x=+"},
        {"k", "k="},
        {"a=1&&b=2", "a=1&b=2"},
        {"utm%5Fmedium=web&q=caf%C3%A9", "utm_medium=web&q=caf%C3%A9"},
        {"q=%7e", "q=%7E"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(form_urlencoded_serialize(form_urlencoded_parse(c.input)), c.output) << c.input;
}

} // namespace

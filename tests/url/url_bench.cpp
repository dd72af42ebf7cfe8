// How long one URL parse takes, over every input of the web-platform-tests
// URL data (with its base where it has one). Target: under 500 ns per URL.

#include "base/form_urlencoded.h"
#include "base/url.h"
#include "wpt_data.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using qm::base::Url;

namespace {

struct Case {
    std::string input;
    std::optional<Url> base;
};

std::vector<Case> load_cases()
{
    auto data = qm::test::load_wpt_json("urltestdata.json");
    std::vector<Case> cases;
    if (!data.ok()) {
        std::fprintf(stderr, "%s\n", data.error_message().c_str());
        return cases;
    }
    for (const auto& test : *data) {
        if (!test.is_object())
            continue;
        Case c{test["input"].get<std::string>(), std::nullopt};
        if (test.contains("base") && test["base"].is_string()) {
            auto base = Url::parse(test["base"].get<std::string>());
            if (base)
                c.base = std::move(base).value();
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = load_cases();
    return all;
}

void BM_ParseWptInputs(benchmark::State& state)
{
    const auto& all = cases();
    if (all.empty()) {
        state.SkipWithError("no WPT inputs loaded");
        return;
    }
    for (auto _ : state) {
        for (const Case& c : all) {
            auto url = Url::parse(c.input, c.base ? &*c.base : nullptr);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
    // Seconds per URL (printed with an SI prefix, e.g. "250n").
    state.counters["per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * all.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseWptInputs);

// The shell's everyday case: an https URL with a path and a query.
void BM_ParseTypicalHttps(benchmark::State& state)
{
    for (auto _ : state) {
        auto url = Url::parse("https://app.example.com/launch?utm_source=desktop&utm_campaign=qm-desktop#top");
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseTypicalHttps);

void BM_FormUrlencodedRoundTrip(benchmark::State& state)
{
    for (auto _ : state) {
        auto pairs = qm::base::form_urlencoded_parse("utm_source=desktop&utm_campaign=qm-desktop&q=a+b%20c");
        auto text = qm::base::form_urlencoded_serialize(pairs);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormUrlencodedRoundTrip);

} // namespace

// Cost of the bridge's access check per call, over the shipped tables.

#include <benchmark/benchmark.h>

#include "platform/access.h"

namespace qm::test_generated {
qm::context::CapabilityTables build_capability_tables();
}

namespace {

using namespace qm::platform;

// Built on first call and kept for the whole process, so every benchmark shares one copy of the
// tables.
const qm::context::CapabilityTables& tables()
{
    static const auto built = qm::test_generated::build_capability_tables();
    return built;
}

// The bridge is built with this key, and every record except the wrong-key one carries it too.
constexpr std::string_view KEY = "f!3kQ0a.Zr8B/wQ+x2]m";

void run_check(benchmark::State& state, CallRecord call)
{
    // Built once, before the timed loop, so only decide_access itself is measured.
    const BridgeAccess bridge{std::string(KEY), LocalPages::shell_defaults()};
    for (auto _ : state) {
        AccessDecision decision = decide_access(tables(), bridge, call);
        benchmark::DoNotOptimize(decision);
    }
}

void BM_LocalWindowTitle(benchmark::State& state)
{
    run_check(state, {"plugin:window|title", "main", "main", "qmshell://localhost", KEY});
}
void BM_LocalFetchTwoGrants(benchmark::State& state)
{
    run_check(state, {"plugin:http|fetch", "main", "main", "qmshell://localhost", KEY});
}
void BM_LocalOwnCommand(benchmark::State& state)
{
    run_check(state, {"orq_update_status", "main", "main", "qmshell://localhost", KEY});
}
void BM_RemoteRefused(benchmark::State& state)
{
    // Same command and labels as the local title case, so any difference in cost comes from the
    // origin alone.
    run_check(state, {"plugin:window|title", "main", "main", "https://app.quillmoor.com", KEY});
}
void BM_WrongKeyDropped(benchmark::State& state)
{
    // A key that differs from KEY, so this measures the path a mismatched key takes.
    run_check(state, {"plugin:window|title", "main", "main", "qmshell://localhost", "f!3kQ0a.Zr8B/wQ+x2]n"});
}

// Times grant matching alone for a local caller, without the key and origin handling that
// decide_access adds.
void BM_MatchGrantsOnly(benchmark::State& state)
{
    Caller local{Caller::Kind::Local, nullptr};
    for (auto _ : state) {
        auto grants = match_grants(tables(), "plugin:window|title", "main", "main", local);
        benchmark::DoNotOptimize(grants);
    }
}

void BM_FetchScopeCheck(benchmark::State& state)
{
    // Grants and the URL are prepared once outside the loop, so only the scope check on a path
    // with a query is timed.
    auto grants = match_grants(tables(), "plugin:http|fetch", "main", "main", Caller{Caller::Kind::Local, nullptr});
    auto url = qm::base::Url::parse("https://app.brackenly.com/api/v2/items?page=3").value();
    for (auto _ : state) {
        auto checked = check_fetch_url(tables(), grants, url);
        benchmark::DoNotOptimize(checked);
    }
}

BENCHMARK(BM_LocalWindowTitle);
BENCHMARK(BM_LocalFetchTwoGrants);
BENCHMARK(BM_LocalOwnCommand);
BENCHMARK(BM_RemoteRefused);
BENCHMARK(BM_WrongKeyDropped);
BENCHMARK(BM_MatchGrantsOnly);
BENCHMARK(BM_FetchScopeCheck);

} // namespace

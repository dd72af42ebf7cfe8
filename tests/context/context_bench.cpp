// What start-up and the local page scheme pay for the embedded context.

#include <benchmark/benchmark.h>

#include "context/generated_context.h"

namespace {

// One SipHash and one comparison, then a Brotli decode of the stored page.
void BM_GetLoadingPage(benchmark::State& state)
{
    const qm::context::AssetTable table = qm::generated::embedded_asset_table();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.get_asset("/index.html"));
}
BENCHMARK(BM_GetLoadingPage);

// A miss costs the hash and the comparison only.
void BM_MissingAsset(benchmark::State& state)
{
    const qm::context::AssetTable table = qm::generated::embedded_asset_table();
    for (auto _ : state)
        benchmark::DoNotOptimize(table.get_asset("/favicon.ico"));
}
BENCHMARK(BM_MissingAsset);

// The whole constructor, as the context thread runs it once per process.
void BM_BuildContext(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(qm::generated::build_context(qm::generated::embedded_asset_table()));
}
BENCHMARK(BM_BuildContext);

} // namespace

// Document store costs: upserts (one per transaction and batched), reads by key, and
// opening a store that already holds 10,000 documents (pragmas, quick check, schema).

#include "storage/JsonStore.h"
#include "tests/support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;
using tonewell::storage::JsonStore;
using tonewell::test::TempFolder;

// Times writes, key reads, listing and opening on a database file in a temporary folder that each
// run creates for itself, so no run meets another's rows. Fill is both the batched workload and
// the untimed setup for the read, list and open cases. The roughly 1.5 KB document body is built
// once and reused, but the id strings are built inside the timed loops.
const std::string& Document() {
    static const std::string doc = "{\"name\":\"Preset\",\"graph\":{\"nodes\":[" + std::string(1500, ' ') + "]}}";
    return doc;
}

void Fill(JsonStore& store, int count) {
    store.RunInTransaction([&] {
        for (int i = 0; i < count; ++i) store.Put("preset", "id-" + std::to_string(i), Document());
        return true;
    });
}

void BM_UpsertAutocommit(benchmark::State& state) {
    // Declared before the store, so it is destroyed after it and the folder outlives the open
    // database.
    const TempFolder folder("qv-bench");
    JsonStore store;
    std::string error;
    store.Open(folder.path() / "bench.db", error);
    int i = 0;
    for (auto _ : state) {
        // Ids wrap at 1000: the first 1000 iterations add new keys, later ones overwrite them, and
        // the table stops growing.
        benchmark::DoNotOptimize(store.Put("preset", "id-" + std::to_string(i++ % 1000), Document()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertAutocommit);

void BM_UpsertBatchedInTransaction(benchmark::State& state) {
    const TempFolder folder("qv-bench");
    JsonStore store;
    std::string error;
    store.Open(folder.path() / "bench.db", error);
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) Fill(store, batch);
    // Counts documents, not transactions: ten iterations with a batch of 1000 give 10,000 items,
    // comparable with the one-by-one case.
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UpsertBatchedInTransaction)->Arg(100)->Arg(1000);

void BM_GetByKey(benchmark::State& state) {
    const TempFolder folder("qv-bench");
    JsonStore store;
    std::string error;
    store.Open(folder.path() / "bench.db", error);
    Fill(store, 10000);
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store.Get("preset", "id-" + std::to_string((i += 7919) % 10000)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetByKey);

void BM_ListType(benchmark::State& state) {
    const TempFolder folder("qv-bench");
    JsonStore store;
    std::string error;
    store.Open(folder.path() / "bench.db", error);
    Fill(store, 10000);
    for (auto _ : state) benchmark::DoNotOptimize(store.List("preset"));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListType)->Unit(benchmark::kMillisecond);

void BM_OpenStoreOf10000(benchmark::State& state) {
    const TempFolder folder("qv-bench");
    const fs::path db = folder.path() / "bench.db";
    {
        // This scope ends the filling store's life before the timed opens begin.
        JsonStore store;
        std::string error;
        store.Open(db, error);
        Fill(store, 10000);
    }
    for (auto _ : state) {
        JsonStore store;
        std::string error;
        benchmark::DoNotOptimize(store.Open(db, error));
        // Closing is kept off the clock, so the figure covers constructing the store and opening
        // it.
        state.PauseTiming();
        store.Close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenStoreOf10000)->Unit(benchmark::kMillisecond);

} // namespace

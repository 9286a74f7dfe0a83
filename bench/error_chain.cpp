/*
 * Times making an error, wrapping it in one context and calling `full` on it.
 */
#include <benchmark/benchmark.h>

#include "zel_common/result.hpp"

static void BM_ErrorContext(benchmark::State& state) {
    for (auto _ : state) {
        zel_common::Error e("inner");
        benchmark::DoNotOptimize(std::move(e).context("outer").full());
    }
}
BENCHMARK(BM_ErrorContext);

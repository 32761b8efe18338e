#pragma once
// Two workloads timed in alternating slices of one benchmark run: on a shared host whose speed changes
// from second to second, a slow spell then falls on both alike. Each pair of slices gives one ratio
// (measured over baseline); the counters are the median ratio and each side's median nanoseconds per
// iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

template <typename Measured, typename Baseline>
void TimeInSlices(benchmark::State& state, Measured measured, Baseline baseline, const std::string& measuredCounter,
                  const std::string& baselineCounter, int slice = 2000) {
  std::vector<double> measuredNs, baselineNs, ratios;
  auto nsPerIteration = [slice](auto from, auto to) {
    return std::chrono::duration<double, std::nano>(to - from).count() / slice;
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < slice; ++i) measured();
    const auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < slice; ++i) baseline();
    const auto end = std::chrono::steady_clock::now();
    measuredNs.push_back(nsPerIteration(start, middle));
    baselineNs.push_back(nsPerIteration(middle, end));
    ratios.push_back(measuredNs.back() / baselineNs.back());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters[measuredCounter] = median(measuredNs);
  state.counters[baselineCounter] = median(baselineNs);
}

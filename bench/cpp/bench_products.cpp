// The trailing update's products alone (src/fold_products.cpp), each build
// at the fold's shape for 100 columns (a sub-block of 4088 rows, panels of
// 12 columns, 88 later columns and the responses), median of 15 runs.
//   g++ -O2 -ffp-contract=off -std=c++17 bench/cpp/bench_products.cpp src/fold_products.cpp -o bench_products
// (or the target tolvane_bench_products with -DTOLVANE_BUILD_BENCH=ON); bench_products [M [COLS]].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "../../src/fold_products.h"

namespace {

template <class F>
double median_seconds(F f) {
  std::vector<double> t;
  for (int rep = 0; rep < 15; ++rep) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int m = argc > 1 ? std::atoi(argv[1]) : 4088, k = 12, cols = argc > 2 ? std::atoi(argv[2]) : 89;
  const int ldw = 64, reps = 20;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> v(static_cast<std::size_t>(m) * k), c(static_cast<std::size_t>(m) * cols),
      w(static_cast<std::size_t>(ldw) * cols);
  for (double &x : v) x = normal(gen);
  for (double &x : c) x = normal(gen);
  for (double &x : w) x = normal(gen) * 1e-3;
  const double flops = 2.0 * m * k * cols * reps;
  const struct {
    tolvane::ProductBuild build;
    const char *name;
  } builds[] = {{tolvane::ProductBuild::kPortable, "portable"},
                {tolvane::ProductBuild::kAvx2, "avx2"},
                {tolvane::ProductBuild::kAvx512, "avx512"}};
  for (const auto &b : builds) {
    if (b.build == tolvane::ProductBuild::kAvx2 && !tolvane::cpu_has_avx2()) continue;
    if (b.build == tolvane::ProductBuild::kAvx512 && !tolvane::cpu_has_avx512()) continue;
    const double tn = median_seconds([&] {
      for (int r = 0; r < reps; ++r)
        tolvane::product_tn(m, k, cols, v.data(), c.data(), m, w.data(), ldw, true, b.build);
    });
    const double nn = median_seconds([&] {
      for (int r = 0; r < reps; ++r)
        tolvane::product_nn_sub(m, k, cols, v.data(), c.data(), m, w.data(), ldw, b.build);
    });
    std::printf("%-9s m %d k %d cols %d: product_tn %.1f GFlop/s, product_nn_sub %.1f GFlop/s\n",
                b.name, m, k, cols, flops / tn * 1e-9, flops / nn * 1e-9);
  }
  return 0;
}

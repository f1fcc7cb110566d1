// Rows per second of folding blocks of rows into a triangular factor: the
// library's level-2 fold beside the level-3 ways of doing the same work, on
// the same data. Which BLAS and LAPACK run is decided by the dynamic loader
// (bench/run.sh sets LD_LIBRARY_PATH to the directory of each library).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "lapack.h"
#include "fold_blocked.h"
#include "sub_block_rows.h"
#include "tolvane.h"

namespace {

constexpr int kTotalRows = 1 << 16;  // rows folded per iteration

// A fixed random problem: kTotalRows x cols predictors and a response, and a
// starting factor from one earlier fold so R is not trivially empty.
struct Problem {
  int cols;
  std::vector<double> x, y, r0, z0;
  explicit Problem(int c) : cols(c), x(std::size_t(kTotalRows) * c), y(kTotalRows),
                            r0(std::size_t(c) * c, 0.0), z0(c, 0.0) {
    std::mt19937_64 gen(42 + c);
    std::normal_distribution<double> normal;
    for (double &e : x) e = normal(gen);
    for (double &e : y) e = normal(gen);
    for (int j = 0; j < c; ++j) r0[std::size_t(j) * c + j] = 1.0;
  }
};

const Problem &problem(int cols) {
  static std::vector<Problem *> cache;
  for (Problem *p : cache)
    if (p->cols == cols) return *p;
  cache.push_back(new Problem(cols));
  return *cache.back();
}

// Gathers rows [start, start + m) of the problem into a block with leading
// dimension m, as the R package's loop does.
void gather(const Problem &p, int start, int m, int first_col, double *block) {
  for (int j = first_col; j < p.cols; ++j)
    std::copy_n(p.x.data() + std::size_t(j) * kTotalRows + start, m,
                block + std::size_t(j - first_col) * m);
}

// Folds every row of the problem into (r, z), rows at a time, as the R
// package's loop does: gather a block, then one rblock_ call.
void fold_all(const Problem &pb, int rows, bool intercept, std::vector<double> &r,
              std::vector<double> &z) {
  const int p = pb.cols, q = intercept ? p - 1 : p;
  std::vector<double> block(std::size_t(rows) * std::max(q, 1)), yb(rows), v(rows), w(p);
  for (int start = 0; start < kTotalRows; start += rows) {
    const int m = std::min(rows, kTotalRows - start);
    gather(pb, start, m, intercept ? 1 : 0, block.data());
    std::copy_n(pb.y.data() + start, m, yb.data());
    rblock_(&p, r.data(), &p, &m, &q, block.data(), &m, v.data(), w.data(), z.data(),
            yb.data());
  }
}

// Gathers rows [start, start + m) of [X y] into b (leading dimension m).
void gather_with_response(const Problem &p, int start, int m, double *b) {
  gather(p, start, m, 0, b);
  std::copy_n(p.y.data() + start, m, b + std::size_t(p.cols) * m);
}

// The library's fold: args are columns, rows per block, intercept mode.
void BM_rblock(benchmark::State &state) {
  const Problem &pb = problem(int(state.range(0)));
  std::vector<double> r(pb.r0), z(pb.z0);
  for (auto _ : state) {
    fold_all(pb, int(state.range(1)), state.range(2) != 0, r, z);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// The block size the R package's loop chooses for this width.
void BM_rblock_chosen(benchmark::State &state) {
  const Problem &pb = problem(int(state.range(0)));
  const int rows = tolvane::sub_block_rows(pb.cols);
  std::vector<double> r(pb.r0), z(pb.z0);
  for (auto _ : state) {
    fold_all(pb, rows, false, r, z);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel("block_rows=" + std::to_string(rows));
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// The R package loop's block reflectors (src/fold_blocked.cpp) on [X y], in
// the sub-blocks its rule chooses: the level-3 fold of wide factors.
void BM_fold_blocked(benchmark::State &state) {
  const Problem &pb = problem(int(state.range(0)));
  const int p = pb.cols, rows = tolvane::blocked_sub_block_rows(p);
  const int panel = std::max(tolvane::fold_panel_columns(p), 16);
  std::vector<double> r(pb.r0), z(pb.z0), b(std::size_t(rows) * (p + 1)),
      scratch(tolvane::fold_blocked_scratch(p));
  for (auto _ : state) {
    for (int start = 0; start < kTotalRows; start += rows) {
      const int m = std::min(rows, kTotalRows - start);
      gather_with_response(pb, start, m, b.data());
      tolvane::fold_blocked(p, r.data(), z.data(), m, b.data(), scratch.data(), panel);
    }
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel("block_rows=" + std::to_string(rows) + " panel=" + std::to_string(panel));
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// The same with the panel width and block rows given: the sweep behind the
// rule (run it alone with --benchmark_filter=sweep_blocked).
void BM_fold_blocked_sweep(benchmark::State &state) {
  const Problem &pb = problem(int(state.range(0)));
  const int p = pb.cols, panel = int(state.range(1)), rows = int(state.range(2));
  std::vector<double> r(pb.r0), z(pb.z0), b(std::size_t(rows) * (p + 1)),
      scratch(tolvane::fold_blocked_scratch(p));
  for (auto _ : state) {
    for (int start = 0; start < kTotalRows; start += rows) {
      const int m = std::min(rows, kTotalRows - start);
      gather_with_response(pb, start, m, b.data());
      tolvane::fold_blocked(p, r.data(), z.data(), m, b.data(), scratch.data(), panel);
    }
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// LAPACK's blocked triangular-pentagonal QR on [R z; X y]: the level-3 way
// to fold a block of rows into a triangular factor.
void BM_dtpqrt(benchmark::State &state) {
  const int p = int(state.range(0)), rows = int(state.range(1));
  const Problem &pb = problem(p);
  const int n = p + 1, l = 0, nb = std::min(n, 32);
  std::vector<double> a(std::size_t(n) * n, 0.0), b(std::size_t(rows) * n),
      t(std::size_t(nb) * n), work(std::size_t(nb) * n);
  for (int j = 0; j < p; ++j) a[std::size_t(j) * n + j] = 1.0;
  int info = 0;
  for (auto _ : state) {
    for (int start = 0; start < kTotalRows; start += rows) {
      const int m = std::min(rows, kTotalRows - start);
      gather_with_response(pb, start, m, b.data());
      dtpqrt_(&m, &n, &l, &nb, a.data(), &n, b.data(), &m, t.data(), &nb,
              work.data(), &info);
    }
    benchmark::DoNotOptimize(a.data());
  }
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// dgeqrf of the stacked block [R z; X y] each time.
void BM_dgeqrf(benchmark::State &state) {
  const int p = int(state.range(0)), rows = int(state.range(1));
  const Problem &pb = problem(p);
  const int n = p + 1;
  const int ld = rows + n;
  std::vector<double> a(std::size_t(ld) * n, 0.0), top(std::size_t(n) * n, 0.0), tau(n);
  for (int j = 0; j < p; ++j) top[std::size_t(j) * n + j] = 1.0;
  int info = 0, lwork = -1;
  double query = 0;
  dgeqrf_(&ld, &n, a.data(), &ld, tau.data(), &query, &lwork, &info);
  lwork = int(query);
  std::vector<double> work(std::max(lwork, 1));
  for (auto _ : state) {
    for (int start = 0; start < kTotalRows; start += rows) {
      const int m = std::min(rows, kTotalRows - start), mm = m + n;
      for (int j = 0; j < n; ++j) {
        double *col = a.data() + std::size_t(j) * mm;
        for (int i = 0; i < n; ++i) col[i] = i <= j ? top[std::size_t(j) * n + i] : 0.0;
        const double *src = j < p ? pb.x.data() + std::size_t(j) * kTotalRows + start
                                  : pb.y.data() + start;
        std::copy_n(src, m, col + n);
      }
      dgeqrf_(&mm, &n, a.data(), &mm, tau.data(), work.data(), &lwork, &info);
      for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i)
          top[std::size_t(j) * n + i] = a[std::size_t(j) * mm + i];
    }
    benchmark::DoNotOptimize(top.data());
  }
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// Normal equations: accumulate [X y]'[X y] with dsyrk.
void BM_dsyrk(benchmark::State &state) {
  const int p = int(state.range(0)), rows = int(state.range(1));
  const Problem &pb = problem(p);
  const int n = p + 1;
  std::vector<double> b(std::size_t(rows) * n), c(std::size_t(n) * n, 0.0);
  const double one = 1.0;
  for (auto _ : state) {
    for (int start = 0; start < kTotalRows; start += rows) {
      const int m = std::min(rows, kTotalRows - start);
      gather_with_response(pb, start, m, b.data());
      dsyrk_("U", "T", &n, &m, &one, b.data(), &m, &one, c.data(), &n, 1, 1);
    }
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * kTotalRows);
}

// rstrup_ on an upper Hessenberg factor of order n: every column reaches one
// row below the diagonal.
void BM_rstrup_hessenberg(benchmark::State &state) {
  const int n = int(state.range(0));
  const int ld = n + 1;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::vector<double> h(std::size_t(ld) * n, 0.0), r(h.size()), z0(ld), z(ld), v(ld), w(n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= std::min(j + 1, n - 1); ++i) h[std::size_t(j) * ld + i] = normal(gen);
  for (double &e : z0) e = normal(gen);
  std::vector<int> lastrow(n);
  for (int j = 0; j < n; ++j) lastrow[j] = std::min(j + 2, n);
  for (auto _ : state) {
    state.PauseTiming();
    r = h;
    z = z0;
    state.ResumeTiming();
    rstrup_(nullptr, &n, r.data(), &ld, lastrow.data(), v.data(), w.data(), z.data());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void FoldArgs(benchmark::internal::Benchmark *b) {
  for (int cols : {5, 20, 100})
    for (int rows : {256, 4096, 65536}) b->Args({cols, rows});
}

void FoldModeArgs(benchmark::internal::Benchmark *b) {
  for (int cols : {5, 20, 100})
    for (int rows : {256, 4096, 65536})
      for (int intercept : {0, 1}) b->Args({cols, rows, intercept});
}

void SweepArgs(benchmark::internal::Benchmark *b) {
  for (int cols : {2, 5, 10, 20, 50, 100, 200})
    for (int rows : {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 16384, 65536})
      b->Args({cols, rows, 0});
}

void ChosenArgs(benchmark::internal::Benchmark *b) {
  for (int cols : {2, 5, 10, 20, 50, 100, 200}) b->Args({cols});
}

}  // namespace

BENCHMARK(BM_rblock)->Apply(FoldModeArgs)->ArgNames({"cols", "rows", "intercept"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dtpqrt)->Apply(FoldArgs)->ArgNames({"cols", "rows"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dgeqrf)->Apply(FoldArgs)->ArgNames({"cols", "rows"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dsyrk)->Apply(FoldArgs)->ArgNames({"cols", "rows"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fold_blocked)->Apply(ChosenArgs)->ArgNames({"cols"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rblock_chosen)->Apply(ChosenArgs)->ArgNames({"cols"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rstrup_hessenberg)->Arg(50)->Arg(500)->ArgNames({"order"});
// The sweep behind the sub-block rule; run it alone with
//   --benchmark_filter=sweep
BENCHMARK(BM_rblock)->Name("sweep/BM_rblock")->Apply(SweepArgs)
    ->ArgNames({"cols", "rows", "intercept"})->Unit(benchmark::kMillisecond);

BENCHMARK(BM_fold_blocked_sweep)->Name("sweep_blocked/BM_fold_blocked")
    ->ArgsProduct({{50, 100, 200}, {8, 12, 16, 24, 32, 48}, {1024, 2048, 4096, 8192}})
    ->ArgNames({"cols", "panel", "rows"})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// The R package's threaded fit loop (src/fold_threads.cpp) without R, under
// ThreadSanitizer: 8 ranges of a weighted problem folded on 8 threads, and
// 32 ranges shared out among 8 threads (with the ranges' own buffers, and
// with each thread's set lent to the ranges it takes, which must give the
// same bits; and on 3 threads; and in the fit loop's ranges that halve by
// groups of threads, on 8 and 3), over many short rounds, twice each,
// must give the same bits both times, agree with the one-range fold to
// rounding, and report the first bad value by row (also with two callers
// at once, and after the parked threads are stopped). So for each way the
// loop folds: rblock_ a column at a time, block reflectors, and a GLM
// iteration's working rows (computed in the threads) with either, and a
// data frame's design built from its columns as the rows are gathered.
// Linked into the thread test (tsan_threads), whose main() runs it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../../src/fold_threads.h"

namespace {

struct Owned {
  std::vector<std::vector<double>> arrays;
  std::vector<tolvane::FoldRange> ranges;
  std::vector<double> merge;
  std::vector<std::vector<double>> extra;  // block reflectors' and a GLM's arrays
};

// Ranges over n rows, each with its own buffers (allocated before the fold):
// equal ranges, or (threads > 0) the halving ranges of the R package's fit
// loop for that many threads (tolvane::fold_range_start()).
Owned make_ranges(const tolvane::FoldInput &in, std::ptrdiff_t n, int k, int threads = 0) {
  Owned o;
  const std::size_t pp = std::size_t(in.p) * in.p, rows = std::size_t(in.block_rows);
  const std::size_t q = std::size_t(tolvane::fold_buffer_columns(in));
  o.ranges.resize(k);
  o.arrays.reserve(3 * k);
  for (int i = 0; i < k; ++i) {
    o.arrays.emplace_back(tolvane::fold_range_doubles(in));
    double *own = o.arrays.back().data();
    o.extra.emplace_back(tolvane::fold_range_work_doubles(in) + 3 * rows);
    double *extra = o.extra.back().data();
    // Range 0's factor is the caller's (zeros here); the others' hold NaN
    // until their threads zero them (FoldRange::zero).
    o.arrays.emplace_back(pp, i == 0 ? 0.0 : NAN);
    o.arrays.emplace_back(in.p, i == 0 ? 0.0 : NAN);
    tolvane::FoldRange &r = o.ranges[i];
    r.buffer = own;
    r.yb = own + rows * q;
    r.scale = r.yb + rows;
    r.v = r.yb + 2 * rows;
    r.w = r.yb + 3 * rows;
    r.eta = extra;
    r.zw = extra + rows;
    r.ww = extra + 2 * rows;
    r.work = in.panel > 0 ? extra + 3 * rows : nullptr;
    r.r = o.arrays[3 * i + 1].data();
    r.z = o.arrays[3 * i + 2].data();
    r.zero = i > 0;
    r.next = threads > 0 ? tolvane::fold_range_start(n, i, k, threads) : n * i / k;
    r.end = threads > 0 ? tolvane::fold_range_start(n, i + 1, k, threads) : n * (i + 1) / k;
  }
  o.merge.resize(tolvane::fold_merge_doubles(in));
  return o;
}

// The buffers of o's ranges as threads' sets (fold_ranges() with scratch).
std::vector<tolvane::FoldScratch> sets_of(const Owned &o) {
  std::vector<tolvane::FoldScratch> sets(o.ranges.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const tolvane::FoldRange &r = o.ranges[i];
    tolvane::FoldScratch &s = sets[i];
    s.buffer = r.buffer, s.yb = r.yb, s.scale = r.scale, s.v = r.v, s.w = r.w;
    s.work = r.work, s.eta = r.eta, s.zw = r.zw, s.ww = r.ww;
  }
  return sets;
}

int rounds = 0;
void count_round(void *) { ++rounds; }

// Range 0's factor and z, as one vector (for bitwise comparisons).
std::vector<double> factor_bits(const Owned &o, int p) {
  std::vector<double> got(o.ranges[0].r, o.ranges[0].r + p * p);
  got.insert(got.end(), o.ranges[0].z, o.ranges[0].z + p);
  return got;
}

// The entries of R'R (upper triangle) where two factors of order p (column
// major) disagree beyond rounding; the factors may differ in the signs of
// their rows.
int gram_mismatches(const double *r1, const double *r2, int p) {
  int bad = 0;
  for (int a = 0; a < p; ++a) {
    for (int b = a; b < p; ++b) {
      double g1 = 0, g2 = 0;
      for (int i = 0; i <= a; ++i) {
        g1 += r1[a * p + i] * r1[b * p + i];
        g2 += r2[a * p + i] * r2[b * p + i];
      }
      if (!(std::fabs(g1 - g2) <= 1e-9 * std::fabs(g1) + 1e-9)) ++bad;
    }
  }
  return bad;
}

// One way of folding; returns the number of failures.
int check_mode(const char *name, int panel, bool glm, bool design = false, bool start = false) {
  const std::ptrdiff_t n = 20000;
  const int predictors = 6, p = predictors + 1;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif(0.1, 2.0);
  std::vector<double> x(std::size_t(n) * predictors), y(n), w(n);
  for (double &e : x) e = normal(gen);
  for (double &e : y) e = normal(gen);
  for (double &e : w) e = unif(gen);
  tolvane::FoldInput in;
  in.x = x.data();
  in.ldx = std::size_t(n);
  in.predictors = predictors;
  in.y = y.data();
  in.w = w.data();
  in.p = p;
  in.gathered_ones = true;
  in.block_rows = 37;
  in.panel = panel;
  // A logistic regression's iteration: 0/1 responses, prior weights, and
  // coefficients of the intercept and the predictors.
  std::vector<double> y01(n), beta(p);
  for (std::ptrdiff_t i = 0; i < n; ++i) y01[i] = unif(gen) < 1.0 ? 1.0 : 0.0;
  for (int j = 0; j < p; ++j) beta[j] = 0.1 * (j - 3);
  std::vector<int> columns(predictors);
  for (int j = 0; j < predictors; ++j) columns[j] = j;
  tolvane::GlmInput g;
  g.family = tolvane::GlmFamily::kBinomial;
  g.link = tolvane::GlmLink::kLogit;
  g.beta = beta.data();
  g.intercept = true;
  g.y = y01.data();
  g.prior = w.data();
  if (glm) {
    in.glm = &g;
    in.columns = columns.data();
  }
  // The first iteration, from the family's starting means, with the null
  // deviance summed beside.
  if (start) {
    g.from_start = true;
    g.null_mu = 0.4;
  }
  // A data frame's design built as the rows are gathered (DesignColumn):
  // numeric columns of x, two factors' contrasts, their product and
  // numeric-by-factor columns; x's columns 2 and 4 stay among them.
  std::vector<int> f1(n), f2(n);
  std::uniform_int_distribution<int> level1(1, 4), level2(1, 3);
  for (std::ptrdiff_t i = 0; i < n; ++i) f1[i] = level1(gen), f2[i] = level2(gen);
  const std::vector<double> t1 = {0.0, 1.0, 0.0, -1.0}, t2 = {1.0, 0.0, -1.0};
  std::vector<double> t12(12);
  for (int b = 0; b < 3; ++b)
    for (int a = 0; a < 4; ++a) t12[std::size_t(b) * 4 + a] = t1[a] * t2[b];
  std::vector<tolvane::DesignColumn> built(predictors);
  auto col = [&x, n](int j) { return x.data() + std::size_t(j) * n; };
  built[0].x = col(0);
  built[1].f1 = f1.data(), built[1].k1 = 4, built[1].table = t1.data();
  built[2].x = col(2), built[2].f1 = f1.data(), built[2].k1 = 4, built[2].table = t1.data();
  built[3].f1 = f1.data(), built[3].f2 = f2.data(), built[3].k1 = 4, built[3].table = t12.data();
  built[4].x = col(4);
  built[5].x = col(5), built[5].f1 = f2.data(), built[5].k1 = 3, built[5].table = t2.data();
  if (design) in.design = built.data();

  int failures = 0;
  Owned one = make_ranges(in, n, 1);
  tolvane::fold_ranges(in, one.ranges.data(), 1, 1 << 30, nullptr, nullptr, one.merge.data());
  // ranges, threads, whether the threads lend their own buffers to the
  // ranges they take (one set per thread): those must give the bits of the
  // ranges' own buffers; and whether the ranges halve by groups of threads
  // (unequal ranges, whose merges wait on ranges ending in other rounds).
  const int configs[][4] = {{8, 8, 0, 0}, {32, 8, 0, 0}, {32, 8, 1, 0}, {32, 3, 1, 0},
                            {32, 8, 1, 1}, {12, 3, 0, 1}};
  std::vector<double> own_bits;  // {32, 8} on the ranges' own buffers
  for (const auto &config : configs) {
    const int k = config[0], threads = config[1];
    const bool lent = config[2] != 0, halving = config[3] != 0;
    std::vector<double> first;
    for (int run = 0; run < 2; ++run) {
      Owned many = make_ranges(in, n, k, halving ? threads : 0);
      Owned buffers = make_ranges(in, n, threads);
      const std::vector<tolvane::FoldScratch> sets = sets_of(buffers);
      if (lent) {
        // The ranges' own buffers must not be touched: poison them.
        for (tolvane::FoldRange &r : many.ranges) r.buffer = r.yb = r.scale = r.v = r.w = nullptr,
            r.work = r.eta = r.zw = r.ww = nullptr;
      }
      rounds = 0;
      const tolvane::BadValue bad =
          lent ? tolvane::fold_ranges(in, many.ranges.data(), k, threads, sets.data(), 4,
                                      count_round, nullptr, many.merge.data())
               : tolvane::fold_ranges(in, many.ranges.data(), k, threads, 4, count_round,
                                      nullptr, many.merge.data());
      // Rounds of 4 sub-blocks of 37 rows: a range's rows take several.
      if (bad.found || rounds < n / k / in.block_rows / 4 - 1) ++failures;
      const std::vector<double> got = factor_bits(many, p);
      if (run == 0) first = got;
      else if (std::memcmp(first.data(), got.data(), got.size() * sizeof(double)) != 0) ++failures;
      if (k == 32 && threads == 8 && !lent && run == 0) own_bits = got;
      if (k == 32 && threads == 8 && lent && !halving &&
          std::memcmp(own_bits.data(), got.data(), got.size() * sizeof(double)) != 0)
        ++failures;
      // R'R agrees with the one-range fold's.
      failures += gram_mismatches(one.ranges[0].r, many.ranges[0].r, p);
      if (glm) {
        // The deviance summed over the ranges is the one range's.
        long double dev = 0.0L;
        for (int i = 0; i < k; ++i) dev += many.ranges[i].glm.dev;
        if (std::fabs(static_cast<double>(dev - one.ranges[0].glm.dev)) >
            1e-9 * static_cast<double>(one.ranges[0].glm.dev))
          ++failures;
        long double nulldev = 0.0L;
        for (int i = 0; i < k; ++i) nulldev += many.ranges[i].glm.nulldev;
        if (std::fabs(static_cast<double>(nulldev - one.ranges[0].glm.nulldev)) >
            1e-9 * std::fabs(static_cast<double>(one.ranges[0].glm.nulldev)))
          ++failures;
        if (start && !(one.ranges[0].glm.nulldev > 0.0L)) ++failures;
      }
    }
  }
  // Two callers at once (one has the parked threads, the other starts its
  // own), then the parked threads stopped and started again by the next
  // fold: the bits of 32 equal ranges on 8 threads every time.
  auto fold_32 = [&in, n]() {
    Owned many = make_ranges(in, n, 32);
    Owned buffers = make_ranges(in, n, 8);
    const std::vector<tolvane::FoldScratch> sets = sets_of(buffers);
    tolvane::fold_ranges(in, many.ranges.data(), 32, 8, sets.data(), 4, nullptr, nullptr,
                         many.merge.data());
    return factor_bits(many, in.p);
  };
  std::vector<double> a, b;
  std::thread other([&b, &fold_32] { b = fold_32(); });
  a = fold_32();
  other.join();
  tolvane::fold_threads_stop();
  std::vector<double> c = fold_32();
  for (const std::vector<double> *got : {&a, &b, &c}) {
    if (got->size() != own_bits.size() ||
        std::memcmp(own_bits.data(), got->data(), got->size() * sizeof(double)) != 0)
      ++failures;
  }
  // Six rows in 16 ranges, most of them empty (complete before any thread
  // takes them): the fold of the six rows in one range, to rounding.
  {
    Owned few = make_ranges(in, 6, 16), alone = make_ranges(in, 6, 1);
    tolvane::fold_ranges(in, few.ranges.data(), 16, 3, 4, nullptr, nullptr, few.merge.data());
    tolvane::fold_ranges(in, alone.ranges.data(), 1, 1, 4, nullptr, nullptr, alone.merge.data());
    failures += gram_mismatches(alone.ranges[0].r, few.ranges[0].r, p);
  }
  if (glm) {
    // A bad working value stops no range: every range's sums cover its rows.
    x[std::size_t(2) * n + 16000] = NAN;
    Owned bad_ranges = make_ranges(in, n, 8);
    Owned buffers = make_ranges(in, n, 3);
    const std::vector<tolvane::FoldScratch> sets = sets_of(buffers);
    const tolvane::BadValue bad = tolvane::fold_ranges(in, bad_ranges.ranges.data(), 8, 3,
                                                       sets.data(), 4, nullptr, nullptr,
                                                       bad_ranges.merge.data());
    if (!bad.found || bad.row != 16001) ++failures;
    for (int i = 0; i < 8; ++i) {
      if (bad_ranges.ranges[i].next != bad_ranges.ranges[i].end) ++failures;
    }
    std::printf("threaded fit loop (%s): %d rounds, %d failures\n", name, rounds, failures);
    return failures;
  }
  // Bad values in two ranges: the one at the lower row is named.
  x[std::size_t(2) * n + 16000] = NAN;
  x[std::size_t(4) * n + 9000] = INFINITY;
  for (const auto &config : configs) {
    Owned bad_ranges = make_ranges(in, n, config[0], config[3] ? config[1] : 0);
    Owned buffers = make_ranges(in, n, config[1]);
    const std::vector<tolvane::FoldScratch> sets = sets_of(buffers);
    const tolvane::BadValue bad = tolvane::fold_ranges(
        in, bad_ranges.ranges.data(), config[0], config[1], config[2] ? sets.data() : nullptr,
        4, nullptr, nullptr, bad_ranges.merge.data());
    if (!bad.found || bad.row != 9001 || bad.column != 5 || bad.in_response) ++failures;
  }
  std::printf("threaded fit loop (%s): 8 and 32 ranges on 8 threads (and the threads' own "
              "buffers lent on 8 and 3), %d rounds, %d failures\n",
              name, rounds, failures);
  return failures;
}

}  // namespace

// Called by the thread test's main(); returns the number of failures.
int check_fold_threads() {
  return check_mode("rblock_", 0, false) + check_mode("block reflectors", 4, false) +
         check_mode("GLM rows, rblock_", 0, true) + check_mode("GLM rows, block reflectors", 3, true) +
         check_mode("design columns, rblock_", 0, false, true) +
         check_mode("design columns, block reflectors", 4, false, true) +
         check_mode("GLM rows from the start, design columns", 3, true, true, true);
}

// The threading core of the native fit loop (see fold_threads.h).
#include "fold_threads.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include "fold_blocked.h"
#include "tolvane.h"

namespace tolvane {
namespace {

// Copies m values into target, times scale[i] unless scale is null; returns
// whether any copied value is NaN or infinite. Testing the copy (not the
// value given) also catches a finite value that overflows once weighted.
// The test is a sum of e * 0, which is 0 for every finite e and NaN for an
// infinite or NaN one, kept in four partial sums over groups of four values:
// straight-line code that the compiler's basic-block vectoriser turns into
// vector loads, multiplies and stores at -O2 (the loop vectoriser's cheap
// model there leaves a loop with a remainder alone; the comparisons this
// replaced kept the copy scalar, at under half the speed of memcpy).
bool gather(const double *from, int m, const double *scale, double *target) {
  double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
  int i = 0;
  if (scale == nullptr) {
    for (; i + 4 <= m; i += 4) {
      const double e0 = from[i], e1 = from[i + 1], e2 = from[i + 2], e3 = from[i + 3];
      target[i] = e0;
      target[i + 1] = e1;
      target[i + 2] = e2;
      target[i + 3] = e3;
      t0 += e0 * 0.0;
      t1 += e1 * 0.0;
      t2 += e2 * 0.0;
      t3 += e3 * 0.0;
    }
    for (; i < m; ++i) {
      target[i] = from[i];
      t0 += from[i] * 0.0;
    }
  } else {
    for (; i + 4 <= m; i += 4) {
      const double e0 = from[i] * scale[i], e1 = from[i + 1] * scale[i + 1];
      const double e2 = from[i + 2] * scale[i + 2], e3 = from[i + 3] * scale[i + 3];
      target[i] = e0;
      target[i + 1] = e1;
      target[i + 2] = e2;
      target[i + 3] = e3;
      t0 += e0 * 0.0;
      t1 += e1 * 0.0;
      t2 += e2 * 0.0;
      t3 += e3 * 0.0;
    }
    for (; i < m; ++i) {
      const double e = from[i] * scale[i];
      target[i] = e;
      t0 += e * 0.0;
    }
  }
  return !((t0 + t1) + (t2 + t3) == 0.0);
}

// The first bad entry of one column's m values, or m if none.
int first_bad(const double *from, int m, const double *scale) {
  for (int i = 0; i < m; ++i) {
    const double e = scale == nullptr ? from[i] : from[i] * scale[i];
    if (!(std::fabs(e) <= DBL_MAX)) return i;
  }
  return m;
}

// gather() for predictor c of a data frame's design, rows start ... start +
// m - 1: each value as the model matrix would hold it, times scale[i].
bool gather_design(const DesignColumn &c, std::ptrdiff_t start, int m, const double *scale,
                   double *target) {
  if (c.table == nullptr) return gather(c.x + start, m, scale, target);
  double t0 = 0.0;
  const int *f1 = c.f1 + start;
  const double *table = c.table;
  if (c.f2 == nullptr && c.x == nullptr) {
    // A factor's own column: the table's entries are finite (contrasts), so
    // only a weight can make a value non-finite.
    if (scale == nullptr) {
      for (int i = 0; i < m; ++i) target[i] = table[f1[i] - 1];
      return false;
    }
    for (int i = 0; i < m; ++i) {
      const double e = table[f1[i] - 1] * scale[i];
      target[i] = e;
      t0 += e * 0.0;
    }
    return !(t0 == 0.0);
  }
  for (int i = 0; i < m; ++i) {
    double e = design_value(c, start + i);
    if (scale != nullptr) e *= scale[i];
    target[i] = e;
    t0 += e * 0.0;
  }
  return !(t0 == 0.0);
}

// first_bad() for predictor c of a data frame's design.
int first_bad_design(const DesignColumn &c, std::ptrdiff_t start, int m, const double *scale) {
  for (int i = 0; i < m; ++i) {
    double e = design_value(c, start + i);
    if (scale != nullptr) e *= scale[i];
    if (!(std::fabs(e) <= DBL_MAX)) return i;
  }
  return m;
}

const double *column_of(const FoldInput &in, int j) {
  const std::size_t c = in.columns != nullptr ? static_cast<std::size_t>(in.columns[j])
                                              : static_cast<std::size_t>(j);
  return in.x + c * in.ldx;
}

BadValue describe(const FoldInput &in, double given, int i, std::ptrdiff_t start,
                  bool response, int j) {
  BadValue bad;
  bad.found = true;
  bad.in_response = response;
  bad.overflow = std::isfinite(given);
  bad.row = start + i + 1;
  bad.column = response ? 0 : in.first_column + j;
  return bad;
}

// The first bad value of the sub-block of m rows from row start, by row
// (the response before the predictors of the same row, then by column).
// Only called once a gather has found one.
BadValue block_bad(const FoldInput &in, const double *y, std::ptrdiff_t start, int m,
                   const double *scale) {
  int best = first_bad(y, m, scale);
  BadValue bad;
  if (best < m) bad = describe(in, y[best], best, start, true, 0);
  for (int j = 0; j < in.predictors; ++j) {
    if (in.design != nullptr) {
      const DesignColumn &c = in.design[j];
      const int i = first_bad_design(c, start, std::min(best, m), scale);
      if (i < std::min(best, m)) {
        best = i;
        bad = describe(in, design_value(c, start + i), i, start, false, j);
      }
      continue;
    }
    const double *column = column_of(in, j) + start;
    const int i = first_bad(column, std::min(best, m), scale);
    if (i < std::min(best, m)) {
      best = i;
      bad = describe(in, column[i], i, start, false, j);
    }
  }
  return bad;
}

// Sub-block of the range from row start: scale and gather into the
// buffers; returns its rows, or 0 after recording a bad value.
int gather_block(const FoldInput &in, FoldRange &range, std::ptrdiff_t start) {
  const int m = static_cast<int>(std::min<std::ptrdiff_t>(in.block_rows, range.end - start));
  const double *y = in.y + start, *w = in.w != nullptr ? in.w + start : nullptr;
  if (in.glm != nullptr) {
    // Without the fold, the working responses go straight to the caller's
    // array (and the weights, through glm_block(), to w_out).
    double *zw = in.glm->fold ? range.zw : in.glm->z_out + start;
    glm_block(*in.glm, in.x, in.ldx, in.columns, in.design, in.predictors, start, m, range.eta, zw,
              range.ww, range.glm);
    if (!in.glm->fold) return 0;
    y = range.zw;
    w = range.ww;
    // Past a bad value the range only adds up its sums.
    if (range.bad.found) return 0;
  }
  const double *scale = nullptr;
  if (w != nullptr) {
    for (int i = 0; i < m; ++i) range.scale[i] = std::sqrt(w[i]);
    scale = range.scale;
  }
  // Block reflectors take every column stored, the responses last.
  const bool blocked = in.panel > 0;
  double *target = blocked ? range.work : range.buffer;
  double *yb = blocked ? range.work + static_cast<std::size_t>(in.p) * m : range.yb;
  bool nonfinite = gather(y, m, scale, yb);
  if (in.gathered_ones) {
    std::copy_n(range.scale, m, target);
    target += m;
  } else if (blocked && in.implicit_ones) {
    std::fill_n(target, m, 1.0);
    target += m;
  }
  if (in.design != nullptr) {
    for (int j = 0; j < in.predictors; ++j, target += m) {
      nonfinite |= gather_design(in.design[j], start, m, scale, target);
    }
  } else {
    for (int j = 0; j < in.predictors; ++j, target += m) {
      nonfinite |= gather(column_of(in, j) + start, m, scale, target);
    }
  }
  if (nonfinite) {
    range.bad = block_bad(in, y, start, m, scale);
    return 0;
  }
  return m;
}

// Looks for a bad value in rows range.next ... end without folding: the
// rows a range had left when another range's bad value stopped the fold.
void scan_rest(const FoldInput &in, FoldRange &range) {
  while (range.next < range.end && !range.bad.found) {
    const std::ptrdiff_t start = range.next;
    const int m = static_cast<int>(std::min<std::ptrdiff_t>(in.block_rows, range.end - start));
    if (gather_block(in, range, start) == 0) return;
    range.next = start + m;
  }
}

bool finished(const FoldInput &in, const FoldRange &range) {
  return (range.bad.found && in.glm == nullptr) || range.next >= range.end;
}

// Points the range's buffers at a thread's set (none: its own).
void lend(FoldRange &range, const FoldScratch *scratch) {
  if (scratch == nullptr) return;
  range.buffer = scratch->buffer;
  range.yb = scratch->yb;
  range.scale = scratch->scale;
  range.v = scratch->v;
  range.w = scratch->w;
  range.work = scratch->work;
  range.eta = scratch->eta;
  range.zw = scratch->zw;
  range.ww = scratch->ww;
}

// Folds range `from`'s factor and z, as p rows, into range `into`'s, in
// from's own work array (block_rows >= p rows of p + 1 columns) and
// scratch; from's rss and what the fold leaves over go to into's.
void merge_pair(const FoldInput &in, FoldRange &into, FoldRange &from) {
  const std::size_t p = static_cast<std::size_t>(in.p);
  double *b = from.work;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < p; ++i) b[j * p + i] = i <= j ? from.r[j * p + i] : 0.0;
  }
  double *yb = b + p * p;
  std::copy_n(from.z, p, yb);
  // from's rows below its diagonal are zeros: the structured fold spends
  // no flops on them.
  fold_triangle(in.p, into.r, into.z, b,
                from.work + (p + 1) * static_cast<std::size_t>(in.block_rows), in.panel,
                in.portable_kernels);
  into.rss += from.rss;
  for (std::size_t i = 0; i < p; ++i) into.rss += static_cast<long double>(yb[i]) * yb[i];
}

// The ranges' factors merged by a fixed tree: range k + s into range k for
// every k that is a multiple of 2s, s = 1, 2, 4, ..., the merges of one
// level shared among the threads. The tree depends only on n, so the same
// count still gives the same bits, whatever the scheduling (and whichever
// threads do the merges). A merge of a narrow factor costs less than
// starting a thread: below 64 columns the calling thread does them all
// (measured with the dense fold of each triangle, before fold_triangle():
// 32 ranges of 26 columns, 0.3 ms on one thread against 1.0-1.4 ms with
// threads started for each level; of 201 columns, 17 ms on one thread
// against 8-10 ms on 8).
void merge_tree(const FoldInput &in, FoldRange *ranges, int n, int threads,
                const FoldScratch *scratch) {
  if (in.p < 64) threads = 1;
  for (int s = 1; s < n; s *= 2) {
    const int merges = (n - s + 2 * s - 1) / (2 * s);
    std::atomic<int> next{0};
    auto work = [&in, ranges, n, s, &next, scratch](int thread) {
      for (int t = next.fetch_add(1, std::memory_order_relaxed); 2 * s * t + s < n;
           t = next.fetch_add(1, std::memory_order_relaxed)) {
        lend(ranges[2 * s * t + s], scratch != nullptr ? scratch + thread : nullptr);
        merge_pair(in, ranges[2 * s * t], ranges[2 * s * t + s]);
      }
    };
    std::vector<std::thread> pool;
    try {
      const int extra = std::min(threads, merges) - 1;
      pool.reserve(static_cast<std::size_t>(std::max(extra, 0)));
      for (int t = 0; t < extra; ++t) pool.emplace_back(work, t + 1);
    } catch (const std::exception &) {
    }
    work(0);
    for (std::thread &t : pool) t.join();
  }
}

}  // namespace

std::size_t fold_merge_doubles(const FoldInput &in) {
  const std::size_t p = static_cast<std::size_t>(std::max(in.p, 1));
  return p * p + 2 * p;
}

int fold_buffer_columns(const FoldInput &in) {
  return in.implicit_ones ? in.p - 1 : in.p;
}

std::size_t fold_range_work_doubles(const FoldInput &in) {
  if (in.panel <= 0) return 0;
  const std::size_t rows = static_cast<std::size_t>(std::max(in.block_rows, 1));
  const std::size_t cols = static_cast<std::size_t>(std::max(in.p, 0)) + 1;
  return rows * cols + fold_blocked_scratch(in.p);
}

std::size_t fold_range_doubles(const FoldInput &in) {
  const std::size_t rows = static_cast<std::size_t>(std::max(in.block_rows, 1));
  const std::size_t q = static_cast<std::size_t>(std::max(fold_buffer_columns(in), 1));
  return rows * q + (in.glm != nullptr ? 6 : 3) * rows +
         static_cast<std::size_t>(std::max(in.p, 1));
}

void fold_blocks(const FoldInput &in, FoldRange &range, long max_blocks) {
  const int p = in.p;
  const int q = fold_buffer_columns(in);
  for (long b = 0; b < max_blocks && !finished(in, range); ++b) {
    const int m = gather_block(in, range, range.next);
    if (m == 0) {
      if (in.glm == nullptr) return;
      range.next = std::min(range.next + in.block_rows, range.end);
      continue;
    }
    if (in.panel > 0) {
      double *yb = range.work + static_cast<std::size_t>(p) * m;
      fold_blocked(p, range.r, range.z, m, range.work,
                   range.work + static_cast<std::size_t>(p + 1) * in.block_rows, in.panel,
                   in.portable_kernels);
      for (int i = 0; i < m; ++i) range.rss += static_cast<long double>(yb[i]) * yb[i];
      range.next += m;
      continue;
    }
    // q is p or p - 1 by construction, so rblock_ never reaches its one
    // diagnostic (printed through the host, R, which no thread may call).
    rblock_(&p, range.r, &p, &m, &q, range.buffer, &m, range.v, range.w, range.z,
            range.yb);
    // What the reflections leave in the block's responses is orthogonal to
    // every column seen so far: it belongs to the residual sum of squares.
    for (int i = 0; i < m; ++i) range.rss += static_cast<long double>(range.yb[i]) * range.yb[i];
    range.next += m;
  }
}

BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n, long blocks_per_round,
                     void (*between)(void *), void *data, double *merge) {
  return fold_ranges(in, ranges, n, n, blocks_per_round, between, data, merge);
}

BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n, int threads,
                     long blocks_per_round, void (*between)(void *), void *data,
                     double *merge) {
  return fold_ranges(in, ranges, n, threads, nullptr, blocks_per_round, between, data, merge);
}

BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n, int threads,
                     const FoldScratch *scratch, long blocks_per_round,
                     void (*between)(void *), void *data, double *merge) {
  threads = std::max(1, std::min(threads, n));
  bool stop = false;
  while (!stop) {
    {
      // Threads live only within the round: nothing with a destructor is
      // alive when between() runs, which may leave by a long jump (an R
      // interrupt). This thread is one of them. Each takes the next range
      // not yet taken in this round and folds its sub-blocks for the round,
      // so a thread held up (by other work on its core) holds up only the
      // range it has; which thread folds a range changes nothing in it.
      // If a thread cannot be started (the system's limit), the others
      // take its share.
      std::atomic<int> next_range{0};
      auto work = [&in, ranges, n, blocks_per_round, &next_range, scratch](int thread) {
        for (int k = next_range.fetch_add(1, std::memory_order_relaxed); k < n;
             k = next_range.fetch_add(1, std::memory_order_relaxed)) {
          if (finished(in, ranges[k])) continue;
          lend(ranges[k], scratch != nullptr ? scratch + thread : nullptr);
          fold_blocks(in, ranges[k], blocks_per_round);
        }
      };
      std::vector<std::thread> pool;
      try {
        pool.reserve(static_cast<std::size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) pool.emplace_back(work, t);
      } catch (const std::exception &) {
      }
      work(0);
      for (std::thread &t : pool) t.join();
    }
    bool any_bad = false, all_done = true;
    for (int k = 0; k < n; ++k) {
      any_bad = any_bad || ranges[k].bad.found;
      all_done = all_done && finished(in, ranges[k]);
    }
    stop = (any_bad && in.glm == nullptr) || all_done;
    if (!stop && between != nullptr) between(data);
  }

  // The first bad value by row: ranges before the first one that met a bad
  // value may still hold one in the rows they had not reached.
  for (int k = 0; k < n; ++k) {
    if (ranges[k].bad.found) {
      for (int i = 0; i < k; ++i) {
        lend(ranges[i], scratch);
        scan_rest(in, ranges[i]);
        if (ranges[i].bad.found) return ranges[i].bad;
      }
      return ranges[k].bad;
    }
  }

  // An evaluation without the fold left every factor as it was.
  if (in.glm != nullptr && !in.glm->fold) return BadValue();
  const int p = in.p;
  if (in.panel > 0 && in.block_rows >= p && p > 0 && n > 1) {
    merge_tree(in, ranges, n, threads, scratch);
    return BadValue();
  }
  lend(ranges[0], scratch);
  // Each other factor and its z are p rows like any other: folding them
  // into range 0's factor gives the factor of all the rows.
  double *merge_x = merge, *merge_y = merge + static_cast<std::size_t>(p) * p;
  double *merge_v = merge_y + p;
  for (int k = 1; k < n; ++k) {
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < p; ++i) {
        merge_x[static_cast<std::size_t>(j) * p + i] =
            i <= j ? ranges[k].r[static_cast<std::size_t>(j) * p + i] : 0.0;
      }
    }
    std::copy_n(ranges[k].z, p, merge_y);
    rblock_(&p, ranges[0].r, &p, &p, &p, merge_x, &p, merge_v, ranges[0].w, ranges[0].z,
            merge_y);
    ranges[0].rss += ranges[k].rss;
    for (int i = 0; i < p; ++i) ranges[0].rss += static_cast<long double>(merge_y[i]) * merge_y[i];
  }
  return BadValue();
}

}  // namespace tolvane

// The threading core of the native fit loop (see fold_threads.h).
#include "fold_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include <pthread.h>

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

// Zeroes the range's factor and z if asked (FoldRange::zero): on the
// thread that first takes the range, whose cache then holds them, and in
// parallel (on the calling thread the first touches of their pages came
// before any thread started).
void zero_factor(const FoldInput &in, FoldRange &range) {
  if (!range.zero) return;
  const std::size_t p = static_cast<std::size_t>(std::max(in.p, 0));
  std::fill_n(range.r, p * p, 0.0);
  std::fill_n(range.z, p, 0.0);
  range.zero = false;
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
                in.kernels);
  into.rss += from.rss;
  for (std::size_t i = 0; i < p; ++i) into.rss += static_cast<long double>(yb[i]) * yb[i];
}

// The ranges' factors merged by a fixed tree: range k + s into range k for
// every k that is a multiple of 2s, s = 1, 2, 4, ... Each merge is done by
// the thread that completes the second of its two operands: a range's
// thread climbs the tree from the range once it is folded, merging where
// the other side is already complete and stopping where it is not (the
// other side's thread, arriving later, merges there and climbs on). The
// count of arrivals at each merge is kept in its `from` range (each range
// but 0 is merged into another exactly once). Each merge into a range
// waits for the ones of the lower levels into it, so every merge sees the
// same operands whatever the scheduling, and the same count still gives
// the same bits (whichever threads do the merges). Merging on the fold's
// own threads as the ranges end hides the merges behind the slowest
// range and starts no thread for them.
void climb(const FoldInput &in, FoldRange *ranges, int n, int k, const FoldScratch *scratch) {
  for (int s = 1; s < n; s *= 2) {
    int into = k, from = k + s;
    if (k % (2 * s) != 0) {
      into = k - s;
      from = k;
    } else if (from >= n) {
      continue;
    }
    // The first to arrive leaves the merge to the second; acquire and
    // release make each side's factor visible to the thread that merges.
    if (__atomic_fetch_add(&ranges[from].arrivals, 1, __ATOMIC_ACQ_REL) == 0) return;
    lend(ranges[from], scratch);
    merge_pair(in, ranges[into], ranges[from]);
    k = into;
  }
}

// The fold's helper threads, kept parked between folds: starting and
// joining threads for each fold costs a measurable share of a small fold
// (bench/results), and a thread's exit is slow. Parked threads wait on a
// condition variable and take no time; helper i of a job runs work(i) and
// reports when it is done, and the calling thread, which runs work(0),
// returns only once every helper has. One job at a time: a second caller
// while one runs starts threads of its own. The calling thread starts every
// helper itself: helpers started by busy helpers were put on their
// starter's core. A forked child has none of the threads: the pool is
// forgotten there and made anew; fold_threads_stop() joins them (the
// package's unload calls it). Nothing here is the R API.
struct Pool {
  std::mutex busy;                  // held by the caller of a job
  std::mutex m;                     // guards the fields below
  std::condition_variable wake;     // a job for the helpers, or the stop
  std::condition_variable finished; // the last helper of a job is done
  std::vector<std::thread> helpers; // helper i + 1 is helpers[i]
  unsigned long generation = 0;     // counts the jobs
  int wanted = 0;                   // helpers 1 ... wanted take part
  void (*fn)(const void *, int) = nullptr;
  const void *data = nullptr;
  bool stopping = false;
  std::atomic<int> remaining{0};    // helpers of the job not yet done
};

Pool *the_pool = nullptr;
std::mutex pool_making;  // guards the_pool

// Around a fork: no other thread is making or stopping the pool then, and
// the child forgets the parent's (its threads are not in the child).
void before_fork() { pool_making.lock(); }
void after_fork_parent() { pool_making.unlock(); }
void after_fork_child() {
  the_pool = nullptr;
  pool_making.unlock();
}

void helper_loop(Pool *pool, int index) {
  unsigned long seen = 0;
  std::unique_lock<std::mutex> lock(pool->m);
  for (;;) {
    pool->wake.wait(lock, [pool, index, seen] {
      return pool->stopping || (pool->generation != seen && index <= pool->wanted);
    });
    if (pool->stopping) return;
    seen = pool->generation;
    void (*fn)(const void *, int) = pool->fn;
    const void *data = pool->data;
    lock.unlock();
    fn(data, index);
    lock.lock();
    if (pool->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) pool->finished.notify_one();
  }
}

// The process's pool with its `busy` lock taken for the caller, or null
// (another job has it, or it cannot be made).
Pool *take_pool(std::unique_lock<std::mutex> &busy) {
  std::lock_guard<std::mutex> lock(pool_making);
  static bool registered = false;
  if (!registered) {
    if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) return nullptr;
    registered = true;
  }
  if (the_pool == nullptr) the_pool = new (std::nothrow) Pool();
  if (the_pool == nullptr) return nullptr;
  busy = std::unique_lock<std::mutex>(the_pool->busy, std::try_to_lock);
  return busy.owns_lock() ? the_pool : nullptr;
}

template <class Work>
void call_work(const void *data, int t) {
  (*static_cast<const Work *>(data))(t);
}

// Runs work(t) for t = 0 ... threads - 1, work(0) on the calling thread,
// the others on the pool's helpers (started as needed). If a thread cannot
// be started (the system's limit), the others take its share.
template <class Work>
void run_threads(int threads, const Work &work) {
  if (threads <= 1) {
    work(0);
    return;
  }
  std::unique_lock<std::mutex> busy;
  Pool *pool = take_pool(busy);
  if (pool == nullptr) {
    // Another job holds the pool: threads of this call's own.
    std::vector<std::thread> own;
    try {
      own.reserve(static_cast<std::size_t>(threads - 1));
      for (int t = 1; t < threads; ++t) own.emplace_back(work, t);
    } catch (const std::exception &) {
    }
    work(0);
    for (std::thread &t : own) t.join();
    return;
  }
  int helpers = 0;
  {
    std::lock_guard<std::mutex> lock(pool->m);
    try {
      while (static_cast<int>(pool->helpers.size()) < threads - 1) {
        const int index = static_cast<int>(pool->helpers.size()) + 1;
        pool->helpers.emplace_back(helper_loop, pool, index);
      }
    } catch (const std::exception &) {
    }
    helpers = std::min(threads - 1, static_cast<int>(pool->helpers.size()));
    pool->wanted = helpers;
    pool->fn = call_work<Work>;
    pool->data = &work;
    pool->remaining.store(helpers, std::memory_order_relaxed);
    ++pool->generation;
  }
  pool->wake.notify_all();
  work(0);
  // The helpers' work ends close together: up to 2 ms awake (waking from
  // the condition variable took 0.05-0.2 ms here), then asleep.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  while (pool->remaining.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(pool->m);
  pool->finished.wait(lock, [pool] { return pool->remaining.load(std::memory_order_acquire) == 0; });
}

}  // namespace

void fold_threads_stop() {
  std::lock_guard<std::mutex> making(pool_making);
  Pool *pool = the_pool;
  if (pool == nullptr) return;
  {
    // (After the job that may be running.)
    std::lock_guard<std::mutex> job(pool->busy);
    {
      std::lock_guard<std::mutex> lock(pool->m);
      pool->stopping = true;
    }
    pool->wake.notify_all();
    for (std::thread &t : pool->helpers) t.join();
  }
  delete pool;
  the_pool = nullptr;
}

int fold_threads_parked() {
  std::lock_guard<std::mutex> making(pool_making);
  if (the_pool == nullptr) return 0;
  std::lock_guard<std::mutex> lock(the_pool->m);
  return static_cast<int>(the_pool->helpers.size());
}

std::ptrdiff_t fold_range_start(std::ptrdiff_t rows, int k, int n_ranges, int threads) {
  const long long n = rows;
  if (k >= n_ranges) return rows;
  // (Halving only where the shortest range keeps a few sub-blocks' worth
  // of rows: a chunk of a few rows gets equal ranges.)
  const int groups = 4;
  if (threads < 2 || n_ranges != groups * threads || n < 64LL * 15 * threads) {
    return static_cast<std::ptrdiff_t>(n * k / n_ranges);
  }
  // Weights 2^(groups-1), ..., 2, 1 for the groups; the units before range k.
  const int g = k / threads;
  long long before = 0;
  for (int i = 0; i < g; ++i) before += static_cast<long long>(threads) << (groups - 1 - i);
  before += static_cast<long long>(k % threads) << (groups - 1 - g);
  const long long total = static_cast<long long>(threads) * ((1LL << groups) - 1);
  return static_cast<std::ptrdiff_t>(static_cast<long double>(n) * before / total);
}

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
                   in.kernels);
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
  const int p = in.p;
  // The panels' merges go by the tree (climb()), on the threads as the
  // ranges end; an evaluation without the fold merges nothing.
  const bool tree = in.panel > 0 && in.block_rows >= p && p > 0 && n > 1 &&
                    !(in.glm != nullptr && !in.glm->fold);
  // A range's sub-blocks per round are in proportion to its rows:
  // blocks_per_round for a range of the mean size, so that ranges of
  // unequal sizes end in the same round.
  long double total_rows = 0.0L;
  for (int k = 0; k < n; ++k) {
    ranges[k].arrivals = 0;
    total_rows += static_cast<long double>(ranges[k].end - ranges[k].next);
  }
  for (int k = 0; k < n; ++k) {
    const long double share =
        total_rows > 0 ? (ranges[k].end - ranges[k].next) * n / total_rows : 1.0L;
    const long double blocks = std::ceil(static_cast<long double>(blocks_per_round) * share);
    ranges[k].round_blocks = static_cast<long>(
        std::max(1.0L, std::min(blocks, static_cast<long double>(LONG_MAX / 2))));
  }
  // A range of no rows is complete from the start: no thread takes it, so
  // it is zeroed and arrives in the tree now.
  for (int k = 0; k < n; ++k) {
    if (ranges[k].next < ranges[k].end) continue;
    zero_factor(in, ranges[k]);
    if (tree) climb(in, ranges, n, k, scratch);
  }
  bool stop = false;
  while (!stop) {
    {
      // The round runs on this thread and the pool's helpers, which are
      // parked again, holding nothing of the call, before between() runs:
      // nothing with a destructor is alive then, and between() may leave by
      // a long jump (an R interrupt). Each thread takes the next range
      // not yet taken in this round and folds its sub-blocks for the round,
      // so a thread held up (by other work on its core) holds up only the
      // range it has; which thread folds a range changes nothing in it.
      std::atomic<int> next_range{0};
      auto work = [&in, ranges, n, tree, &next_range, scratch](int thread) {
        const FoldScratch *own = scratch != nullptr ? scratch + thread : nullptr;
        for (int k = next_range.fetch_add(1, std::memory_order_relaxed); k < n;
             k = next_range.fetch_add(1, std::memory_order_relaxed)) {
          if (finished(in, ranges[k])) continue;
          lend(ranges[k], own);
          zero_factor(in, ranges[k]);
          fold_blocks(in, ranges[k], ranges[k].round_blocks);
          if (tree && finished(in, ranges[k])) climb(in, ranges, n, k, own);
        }
      };
      run_threads(threads, work);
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

  // An evaluation without the fold left every factor as it was; the
  // tree's merges are done.
  if ((in.glm != nullptr && !in.glm->fold) || tree) return BadValue();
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

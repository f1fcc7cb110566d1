// The routines keep no state: many threads folding disjoint problems at once
// get exactly the serial results, and no call allocates memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "harness.h"
#include "problems.h"
#include "vectors.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left undefined under the address and thread sanitizers, which supply their own malloc family
// that the definitions below would displace.
#define TOLVANE_COUNT_ALLOCATIONS 1
#endif

#ifdef TOLVANE_COUNT_ALLOCATIONS
// Every allocation in the process passes through these while a test counts.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void *__libc_memalign(std::size_t, std::size_t);

namespace {
std::atomic<long> g_allocations{0};
// Per thread, so only calls made by the thread that set it are counted; allocations on other
// threads go unseen.
thread_local bool t_counting = false;
}  // namespace

// Forwards to glibc's internal entry point, since calling malloc here would recurse. Blocks still
// come from glibc's heap, so the ordinary free accepts them.
extern "C" void *malloc(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void *memalign(std::size_t alignment, std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
#endif

namespace tt {
namespace {

// One thread's problem: a plain fold, an intercept fold and a staircase.
struct Work {
  std::vector<double> r, x, v, w, z, y;      // plain
  std::vector<double> ri, xi, vi, wi, zi, yi;  // intercept
  std::vector<double> rs, vs, ws, zs;        // staircase
  std::vector<int> lastrow;
  int p = 0, nrow = 0, m = 0;
};

// The draws happen in a fixed order, so equal seeds give bitwise equal problems; the concurrency
// test relies on this to rebuild its serial inputs.
Work make_work(std::uint64_t seed) {
  Random rng(seed);
  Work k;
  k.p = rng.between(2, 12);
  k.nrow = rng.between(1, 60);
  auto vec = [&](int n) { return random_vector(rng, n); };
  k.r = vec(k.p * k.p), k.x = vec(k.nrow * k.p), k.v = vec(k.nrow), k.w = vec(k.p);
  k.z = vec(k.p), k.y = vec(k.nrow);
  // One column fewer than the factor, matching the ncolx that run passes for the intercept fold.
  k.ri = vec(k.p * k.p), k.xi = vec(k.nrow * (k.p - 1)), k.vi = vec(k.nrow);
  k.wi = vec(k.p), k.zi = vec(k.p), k.yi = vec(k.nrow);
  k.m = k.p + 3;
  k.rs = vec(k.m * k.p), k.vs = vec(k.m), k.ws = vec(k.p), k.zs = vec(k.m);
  for (int j = 1, last = 1; j <= k.p; ++j) {
    // Keeps lastrow non-decreasing, at least j and at most m. With p = 3, m = 6 and draws 2, 2, 2
    // it becomes 3, 5, 6, the last clamped from 7.
    last = std::min(k.m, std::max(last, j) + rng.between(0, 2));
    k.lastrow.push_back(last);
  }
  return k;
}

// Results overwrite the inputs, so a Work is good for one run; the arrays are unpadded, with p,
// nrow and m as leading dimensions.
void run(Work &k) {
  const int p = k.p, nrow = k.nrow, ncolx = p - 1, m = k.m;
  rblock()(&p, k.r.data(), &p, &nrow, &p, k.x.data(), &nrow, k.v.data(), k.w.data(), k.z.data(),
           k.y.data());
  rblock()(&p, k.ri.data(), &p, &nrow, &ncolx, k.xi.data(), &nrow, k.vi.data(), k.wi.data(),
           k.zi.data(), k.yi.data());
  rstrup()(nullptr, &p, k.rs.data(), &m, k.lastrow.data(), k.vs.data(), k.ws.data(), k.zs.data());
}

// Covers the scratch vectors v and w as well as the results, so interference there shows up too.
bool same_work(const Work &a, const Work &b) {
  for (auto member : {&Work::r, &Work::x, &Work::v, &Work::w, &Work::z, &Work::y, &Work::ri,
                      &Work::xi, &Work::vi, &Work::wi, &Work::zi, &Work::yi, &Work::rs,
                      &Work::vs, &Work::ws, &Work::zs}) {
    if (!same_array(a.*member, b.*member)) return false;
  }
  return true;
}

TEST(Concurrency, EightThreadsOnDisjointArraysMatchTheSerialResults) {
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<Work> expected;
  for (int t = 0; t < kThreads * kRounds; ++t) {
    expected.push_back(make_work(9000 + t));
    run(expected.back());
  }
  std::atomic<int> mismatches{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &expected, &mismatches, &ready] {
      // Every thread prepares all its problems, then all start together.
      std::vector<Work> mine;
      // Round 2 of thread 3 uses seed 9019, the problem stored at expected[19].
      for (int round = 0; round < kRounds; ++round) mine.push_back(make_work(9000 + round * kThreads + t));
      // Together with the loop below this forms a barrier, so thread start-up and problem setup
      // don't stagger the folds.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (auto &k : mine) run(k);
      for (int round = 0; round < kRounds; ++round) {
        // Threads only read expected and tally into an atomic; the single expectation runs after
        // the join.
        if (!same_work(mine[round], expected[round * kThreads + t])) mismatches.fetch_add(1);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

#ifdef TOLVANE_COUNT_ALLOCATIONS
TEST(NoAllocation, NeitherRoutineAllocates) {
  std::vector<Work> work;
  // Built before counting starts, because filling the vectors allocates.
  for (int t = 0; t < 20; ++t) work.push_back(make_work(7000 + t));
  // The counter works: an allocation inside the window is seen.
  g_allocations = 0;
  t_counting = true;
  void *probe = std::malloc(16);
  // Cleared before the assertion, so that anything the test framework allocates stays out of the
  // count.
  t_counting = false;
  std::free(probe);
  ASSERT_EQ(g_allocations.load(), 1);

  // Drops the probe's count of 1.
  g_allocations = 0;
  t_counting = true;
  for (auto &k : work) run(k);
  t_counting = false;
  EXPECT_EQ(g_allocations.load(), 0) << "with " << blas_path();
}
#endif

}  // namespace
}  // namespace tt

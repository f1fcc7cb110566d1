// Both routines from 8 threads at once, on disjoint arrays, many rounds,
// under ThreadSanitizer: the library's sources are compiled into this
// program (so every access they make is instrumented) and each thread's
// results must equal the serial results bit for bit.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tolvane.h"

extern "C" void intpr_(const char *, const int *, const int *, const int *, std::size_t) {}

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

struct Problem {
  int ncolr, nrow, ncolx;
  std::vector<double> r, x, z, y, h, hz;  // h, hz: a Hessenberg factor for rstrup_
  std::vector<int> lastrow;
};

Problem make_problem(int seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Problem p;
  p.ncolr = 3 + seed % 6;
  p.nrow = 5 + seed % 17;
  p.ncolx = seed % 2 ? p.ncolr - 1 : p.ncolr;  // both modes
  p.r.assign(std::size_t(p.ncolr) * p.ncolr, 0.0);
  for (int j = 0; j < p.ncolr; ++j)
    for (int i = 0; i <= j; ++i) p.r[std::size_t(j) * p.ncolr + i] = normal(gen);
  p.x.resize(std::size_t(p.nrow) * p.ncolx);
  for (double &e : p.x) e = normal(gen);
  p.z.resize(p.ncolr);
  for (double &e : p.z) e = normal(gen);
  p.y.resize(p.nrow);
  for (double &e : p.y) e = normal(gen);
  const int n = p.ncolr, ld = n + 1;
  p.h.assign(std::size_t(ld) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i <= j + 1 && i < ld; ++i) p.h[std::size_t(j) * ld + i] = normal(gen);
  p.hz.resize(ld);
  for (double &e : p.hz) e = normal(gen);
  for (int j = 0; j < n; ++j) p.lastrow.push_back(j + 2);
  return p;
}

// Runs both routines on a fresh copy of the problem; returns every output.
std::vector<double> solve(const Problem &p) {
  std::vector<double> r = p.r, x = p.x, z = p.z, y = p.y, v(p.nrow + 1), w(p.ncolr);
  rblock_(&p.ncolr, r.data(), &p.ncolr, &p.nrow, &p.ncolx, x.data(), &p.nrow, v.data(),
          w.data(), z.data(), y.data());
  std::vector<double> h = p.h, hz = p.hz;
  const int ld = p.ncolr + 1;
  rstrup_(nullptr, &p.ncolr, h.data(), &ld, p.lastrow.data(), v.data(), w.data(), hz.data());
  std::vector<double> out;
  for (const auto *part : {&r, &x, &z, &y, &h, &hz}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

}  // namespace

int check_fold_threads();  // tsan_fold_threads.cpp

int main() {
  std::vector<Problem> problems;
  std::vector<std::vector<double>> serial;
  for (int t = 0; t < kThreads; ++t) {
    problems.push_back(make_problem(t));
    serial.push_back(solve(problems.back()));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<double> got = solve(problems[t]);
        if (got.size() != serial[t].size() ||
            std::memcmp(got.data(), serial[t].data(), got.size() * sizeof(double)) != 0)
          ++mismatches[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  int bad = 0;
  for (int m : mismatches) bad += m;
  std::printf("%d threads x %d rounds: %d results differ from the serial ones\n", kThreads,
              kRounds, bad);
  bad += check_fold_threads();
  return bad == 0 ? 0 : 1;
}

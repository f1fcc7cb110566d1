// The trailing update's products (src/fold_products.cpp): each build
// against a long-double reference, the AVX2 and AVX-512 builds against the
// portable one bit for bit (where the processor has them), and none touching
// memory outside its operands. Every matrix lives in an array that ends
// exactly at its last element, so that a read past it is one the address
// sanitizer build reports.
#include "../../src/fold_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Shape {
  int m, k, cols, ld;
};

// Rows that leave every tail of the 16-, 8- and 4-row passes and of the
// passes over a few dozen rows at a time (ending on one, just past one, or
// short of one), k on both sides of the 6 that AVX2 holds twice and of the
// register-held 12, tiles and blocks of C's columns that end short; leading
// dimensions above m.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (int m : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 65, 100, 136, 1003}) {
    for (int k : {1, 2, 5, 6, 7, 11, 12, 13, 32}) {
      for (int cols : {1, 3, 4, 5, 9, 16, 31}) out.push_back({m, k, cols, m + (m % 3)});
    }
  }
  return out;
}

std::vector<double> random_matrix(std::size_t count, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(count);
  for (double &x : v) x = normal(gen);
  return v;
}

// Elements in an m-row, n-column matrix of leading dimension ld, the array
// ending at its last element.
std::size_t extent(int m, int n, int ld) {
  return n == 0 || m == 0 ? 0 : static_cast<std::size_t>(ld) * (n - 1) + m;
}

// The products of a shape through one build, on copies of the same data.
struct Operands {
  std::vector<double> w, c;
};

Operands run_products(const Shape &s, tolvane::ProductBuild build, bool zero) {
  const std::vector<double> v = random_matrix(extent(s.m, s.k, s.ld), 1 + s.m + 7 * s.k);
  Operands out{random_matrix(extent(s.k, s.cols, 64), 3 + s.cols),
          random_matrix(extent(s.m, s.cols, s.ld), 5 + s.m * s.cols)};
  tolvane::product_tn(s.m, s.k, s.cols, v.data(), out.c.data(), s.ld, out.w.data(), 64, zero,
                      build);
  tolvane::product_nn_sub(s.m, s.k, s.cols, v.data(), out.c.data(), s.ld, out.w.data(), 64,
                          build);
  return out;
}

// The same in long double, element by element.
Operands reference_products(const Shape &s, bool zero) {
  const std::vector<double> v = random_matrix(extent(s.m, s.k, s.ld), 1 + s.m + 7 * s.k);
  Operands out{random_matrix(extent(s.k, s.cols, 64), 3 + s.cols),
          random_matrix(extent(s.m, s.cols, s.ld), 5 + s.m * s.cols)};
  for (int j = 0; j < s.cols; ++j) {
    for (int i = 0; i < s.k; ++i) {
      long double t = zero ? 0.0L : out.w[i + j * 64];
      for (int r = 0; r < s.m; ++r) t += static_cast<long double>(v[r + i * s.ld]) * out.c[r + j * s.ld];
      out.w[i + j * 64] = static_cast<double>(t);
    }
  }
  for (int j = 0; j < s.cols; ++j) {
    for (int r = 0; r < s.m; ++r) {
      long double t = 0.0L;
      for (int i = 0; i < s.k; ++i) t += static_cast<long double>(v[r + i * s.ld]) * out.w[i + j * 64];
      out.c[r + j * s.ld] = static_cast<double>(out.c[r + j * s.ld] - t);
    }
  }
  return out;
}

// (memcmp is not for the null data() of an empty vector.)
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string label(const Shape &s, bool zero) {
  return "m " + std::to_string(s.m) + " k " + std::to_string(s.k) + " cols " +
         std::to_string(s.cols) + " ld " + std::to_string(s.ld) + (zero ? " zero" : "");
}

TEST(FoldProducts, PortableBuildAgreesWithLongDoubleAndLeavesPaddingAlone) {
  for (const Shape &s : shapes()) {
    for (bool zero : {false, true}) {
      const Operands got = run_products(s, tolvane::ProductBuild::kPortable, zero);
      const Operands want = reference_products(s, zero);
      const Operands before{random_matrix(extent(s.k, s.cols, 64), 3 + s.cols),
                       random_matrix(extent(s.m, s.cols, s.ld), 5 + s.m * s.cols)};
      for (std::size_t e = 0; e < got.w.size(); ++e) {
        const bool inside = static_cast<int>(e % 64) < s.k;
        if (inside) {
          EXPECT_NEAR(got.w[e], want.w[e], 1e-12 * (1.0 + s.m)) << label(s, zero);
        } else {
          EXPECT_EQ(got.w[e], before.w[e]) << "W padding changed, " << label(s, zero);
        }
      }
      for (std::size_t e = 0; e < got.c.size(); ++e) {
        const bool inside = static_cast<int>(e % s.ld) < s.m;
        if (inside) {
          EXPECT_NEAR(got.c[e], want.c[e], 1e-10 * (1.0 + s.m)) << label(s, zero);
        } else {
          EXPECT_EQ(got.c[e], before.c[e]) << "C padding changed, " << label(s, zero);
        }
      }
    }
  }
}

// Each vector build the processor runs, bit for bit against the portable one.
TEST(FoldProducts, VectorBuildsGiveThePortableBits) {
  const struct {
    tolvane::ProductBuild build;
    bool runs;
    const char *name;
  } builds[] = {{tolvane::ProductBuild::kAvx2, tolvane::cpu_has_avx2(), "AVX2"},
                {tolvane::ProductBuild::kAvx512, tolvane::cpu_has_avx512(), "AVX-512"}};
  if (!tolvane::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2";
  for (const auto &b : builds) {
    if (!b.runs) continue;
    for (const Shape &s : shapes()) {
      for (bool zero : {false, true}) {
        const Operands fast = run_products(s, b.build, zero);
        const Operands portable = run_products(s, tolvane::ProductBuild::kPortable, zero);
        EXPECT_TRUE(same_bits(fast.w, portable.w)) << b.name << ", " << label(s, zero);
        EXPECT_TRUE(same_bits(fast.c, portable.c)) << b.name << ", " << label(s, zero);
      }
    }
  }
}

}  // namespace

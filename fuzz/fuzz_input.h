// Turning fuzzer bytes into shapes and values, and the checks both targets
// share.
#ifndef TOLVANE_FUZZ_INPUT_H
#define TOLVANE_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace fuzz {

// Reads the input a byte at a time; past its end every read gives 0.
class Bytes {
 public:
  Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A whole number in [lo, hi].
  int in(int lo, int hi) { return lo + byte() % (hi - lo + 1); }

  // A value: mostly moderate numbers, often one of the special values the
  // routines must carry through (signed zeros, NaN, infinities, subnormals,
  // the tiny and huge scales).
  double value() {
    const std::uint8_t kind = byte();
    switch (kind % 32) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return std::numeric_limits<double>::infinity();
      case 4: return -std::numeric_limits<double>::infinity();
      case 5: return std::numeric_limits<double>::denorm_min();
      case 6: return -4.0 * std::numeric_limits<double>::denorm_min();
      case 7: return 1e-170;
      case 8: return -3e-170;
      case 9: return 1e200;
      case 10: return -2e200;
      case 11: return std::ldexp(1.0, -500);
      case 12: return std::numeric_limits<double>::min();
      default: {
        const int raw = (byte() << 8 | byte()) - 32768;
        return raw / 256.0;
      }
    }
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// An array in its own heap allocation of exactly its size, so the address
// sanitizer reports any access before its first or past its last element.
class Array {
 public:
  explicit Array(std::size_t n)
      : n_(n), p_(static_cast<double *>(std::malloc(n * sizeof(double)))) {}
  ~Array() { std::free(p_); }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  double *data() { return p_; }
  double &operator[](std::size_t i) { return p_[i]; }
  std::size_t size() const { return n_; }
  std::vector<double> copy() const { return std::vector<double>(p_, p_ + n_); }

 private:
  std::size_t n_;
  double *p_;
};

inline bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] inline void fail(const char *what, long i, long j) {
  std::fprintf(stderr, "fuzz check failed: %s at (%ld, %ld)\n", what, i, j);
  std::abort();
}

// With FUZZ_DUMP set, a failing input is printed before the abort.
inline void dump(const char *name, const std::vector<double> &before, const double *after,
                 std::size_t n) {
  if (std::getenv("FUZZ_DUMP") == nullptr) return;
  std::fprintf(stderr, "%s:", name);
  for (std::size_t i = 0; i < n; ++i) std::fprintf(stderr, " %.17g->%.17g", before[i], after[i]);
  std::fprintf(stderr, "\n");
}

inline bool all_finite(const std::vector<double> &v) {
  for (double e : v)
    if (!std::isfinite(e)) return false;
  return true;
}

// Error bound for an entry of A'A computed from an orthogonal transform of
// A: columnwise backward stability of Householder reflections, plus an
// absolute floor for the subnormal range where relative accuracy ends.
inline long double gram_bound(long double norm_i, long double norm_j, int size) {
  const long double eps = std::numeric_limits<double>::epsilon();
  const long double floor = std::ldexp(1.0L, -1040);
  return 16.0L * size * (eps * norm_i * norm_j + floor * (norm_i + norm_j + floor));
}

}  // namespace fuzz

#endif

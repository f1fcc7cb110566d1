// Fuzz target for rstrup_: the input decides the order, the leading
// dimension, the row each column reaches down to, and every value. Checks:
// no access outside the arrays (address sanitizer); nothing changed outside
// rows j..lastrow(j) x columns j..ncol of a transformed column j; and for a
// finite staircase, the upper triangle U and z after the call keep
// U'U, U'z(1:ncol) and z'z of the staircase before it, within rounding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tolvane.h"

extern "C" void intpr_(const char *, const int *, const int *, const int *, std::size_t) {
  fuzz::fail("rstrup_ printed a diagnostic", 0, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const bool staircase = in.byte() % 4 != 0;
  const int ncol = in.in(-1, 10);
  const int cols = std::max(ncol, 0);
  std::vector<int> lastrow(cols);
  int reach = 0;
  for (int j = 0; j < cols; ++j) {
    // Counted from 1, as the routine counts.
    if (staircase) {
      reach = std::max({reach, j + 1, j + 1 + in.in(-1, 4)});
      lastrow[j] = reach;
    } else {
      lastrow[j] = in.in(1, 14);
    }
  }
  const int max_last = cols > 0 ? *std::max_element(lastrow.begin(), lastrow.end()) : 0;
  const int ldr = std::max(max_last, 1) + in.in(0, 2);
  int vlen = 0;
  for (int j = 0; j < cols; ++j)
    if (lastrow[j] > j + 1) vlen = std::max(vlen, lastrow[j] - j);

  fuzz::Array r(std::size_t(ldr) * cols), v(vlen), w(cols), z(max_last);
  std::vector<int> last_copy(lastrow);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < ldr; ++i) {
      // A staircase holds zeros below each column's last row.
      const bool inside = i < std::max(lastrow[j], j + 1);
      r[std::size_t(j) * ldr + i] = (!staircase || inside) ? in.value() : 0.0;
    }
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = in.value();
  const std::vector<double> r0 = r.copy(), z0 = z.copy();

  int reserved = 0;
  rstrup_(&reserved, &ncol, r.data(), &ldr, lastrow.data(), v.data(), w.data(), z.data());

  if (lastrow != last_copy) fuzz::fail("lastrow changed", 0, 0);
  std::vector<char> touched(r.size(), 0), z_touched(z.size(), 0);
  for (int j = 0; j < cols; ++j) {
    if (lastrow[j] <= j + 1) continue;
    for (int k = j; k < cols; ++k)
      for (int i = j; i < lastrow[j]; ++i) touched[std::size_t(k) * ldr + i] = 1;
    for (int i = j; i < lastrow[j]; ++i) z_touched[i] = 1;
  }
  for (std::size_t e = 0; e < r.size(); ++e)
    if (!touched[e] && !fuzz::same_bits(r[e], r0[e]))
      fuzz::fail("R changed outside the transformed rows", long(e % ldr), long(e / ldr));
  for (std::size_t e = 0; e < z.size(); ++e)
    if (!z_touched[e] && !fuzz::same_bits(z[e], z0[e])) fuzz::fail("z changed outside", long(e), 0);

  if (!staircase || !fuzz::all_finite(r0) || !fuzz::all_finite(z0)) return 0;
  const int m = max_last;
  auto before_entry = [&](int i, int k) -> long double {
    if (k == cols) return z0[i];
    return r0[std::size_t(k) * ldr + i];
  };
  auto after_entry = [&](int i, int k) -> long double {
    if (k == cols) return i < cols ? z[i] : 0.0L;
    return i <= k ? r[std::size_t(k) * ldr + i] : 0.0L;
  };
  std::vector<long double> norms(cols + 1, 0.0L);
  for (int k = 0; k <= cols; ++k) {
    for (int i = 0; i < m; ++i) norms[k] += before_entry(i, k) * before_entry(i, k);
    norms[k] = std::sqrt(norms[k]);
  }
  for (int a = 0; a <= cols; ++a)
    for (int b = a; b <= cols; ++b) {
      long double want = 0.0L, got = 0.0L;
      for (int i = 0; i < m; ++i) want += before_entry(i, a) * before_entry(i, b);
      for (int i = 0; i < m; ++i) got += after_entry(i, a) * after_entry(i, b);
      if (a == cols && b == cols)
        for (int i = cols; i < m; ++i) got += static_cast<long double>(z[i]) * z[i];
      if (std::fabs(got - want) > fuzz::gram_bound(norms[a], norms[b], m + cols)) {
        if (std::getenv("FUZZ_DUMP")) {
          std::fprintf(stderr, "ncol=%d ldr=%d got=%.20Lg want=%.20Lg lastrow:", ncol, ldr, got, want);
          for (int l : lastrow) std::fprintf(stderr, " %d", l);
          std::fprintf(stderr, "\n");
        }
        fuzz::dump("R", r0, r.data(), r.size());
        fuzz::dump("z", z0, z.data(), z.size());
        fuzz::fail("Gram matrix of the staircase not preserved", a, b);
      }
    }
  return 0;
}

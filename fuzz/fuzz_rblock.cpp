// Fuzz target for rblock_: the input decides the mode, the shapes, the
// leading dimensions and every value. Checks: no access outside the arrays
// (address sanitizer), nothing outside the factor's upper triangle and the
// block's rows changed, and for finite data R'R = R0'R0 + X'X, R'z = R0'z0 +
// X'y and z'z + y'y conserved, within rounding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tolvane.h"

namespace {
int diagnostics = 0;
}

// The host's printer: the only output the routine may make.
extern "C" void intpr_(const char *, const int *, const int *, const int *, std::size_t) {
  ++diagnostics;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::Bytes in(data, size);
  const bool intercept = in.byte() & 1;
  const int ncolr = in.in(0, 10);
  const int nrow = in.in(-1, 24);
  const int ldr = ncolr + in.in(0, 3);
  const int ldx = (nrow > 0 ? nrow : 1) + in.in(0, 3);
  int ncolx = intercept ? ncolr - 1 : ncolr;
  const bool mismatch = in.byte() % 16 == 0;
  if (mismatch) ncolx = ncolr + (in.byte() % 2 ? 1 : -2);
  const int xcols = ncolx > 0 ? ncolx : 0;
  const int rows = nrow > 0 ? nrow : 0;

  fuzz::Array r(std::size_t(ldr) * ncolr), x(std::size_t(ldx) * xcols), v(rows),
      w(ncolr), z(ncolr), y(rows);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = in.value();
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = in.value();
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = in.value();
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = in.value();
  const std::vector<double> r0 = r.copy(), x0 = x.copy(), z0 = z.copy(), y0 = y.copy();

  const int before = diagnostics;
  rblock_(&ncolr, r.data(), &ldr, &nrow, &ncolx, x.data(), &ldx, v.data(), w.data(),
          z.data(), y.data());

  const bool nothing = mismatch || nrow <= 0 || ncolr <= 0;
  if (mismatch != (diagnostics == before + 1) || diagnostics > before + 1)
    fuzz::fail("diagnostic printed exactly for a column mismatch", ncolr, ncolx);
  for (int j = 0; j < ncolr; ++j)
    for (int i = 0; i < ldr; ++i)
      if ((nothing || i > j) && !fuzz::same_bits(r[std::size_t(j) * ldr + i], r0[std::size_t(j) * ldr + i]))
        fuzz::fail("R changed outside its upper triangle", i, j);
  for (int j = 0; j < xcols; ++j)
    for (int i = 0; i < ldx; ++i)
      if ((nothing || i >= nrow) && !fuzz::same_bits(x[std::size_t(j) * ldx + i], x0[std::size_t(j) * ldx + i]))
        fuzz::fail("X changed outside the block's rows", i, j);
  if (nothing) {
    for (int i = 0; i < ncolr; ++i)
      if (!fuzz::same_bits(z[i], z0[i])) fuzz::fail("z changed by a call that does nothing", i, 0);
    for (int i = 0; i < rows; ++i)
      if (!fuzz::same_bits(y[i], y0[i])) fuzz::fail("y changed by a call that does nothing", i, 0);
    return 0;
  }
  if (!fuzz::all_finite(r0) || !fuzz::all_finite(x0) || !fuzz::all_finite(z0) ||
      !fuzz::all_finite(y0))
    return 0;

  // Column k of the stacked [R0; ones X] (or [R0; X]); the last "column" is
  // the stacked response [z0; y].
  auto before_entry = [&](int i, int k) -> long double {  // row i of the stack
    if (k == ncolr) return i < ncolr ? z0[i] : y0[i - ncolr];
    if (i < ncolr) return i <= k ? r0[std::size_t(k) * ldr + i] : 0.0L;
    const int row = i - ncolr;
    if (intercept) return k == 0 ? 1.0L : x0[std::size_t(k - 1) * ldx + row];
    return x0[std::size_t(k) * ldx + row];
  };
  auto after_entry = [&](int i, int k) -> long double {  // row i of [R z]
    if (k == ncolr) return z[i];
    return i <= k ? r[std::size_t(k) * ldr + i] : 0.0L;
  };
  const int stack = ncolr + nrow;
  std::vector<long double> norms(ncolr + 1, 0.0L);
  for (int k = 0; k <= ncolr; ++k) {
    for (int i = 0; i < stack; ++i) norms[k] += before_entry(i, k) * before_entry(i, k);
    norms[k] = std::sqrt(norms[k]);
  }
  for (int a = 0; a <= ncolr; ++a) {
    for (int b = a; b <= ncolr; ++b) {
      long double want = 0.0L, got = 0.0L;
      for (int i = 0; i < stack; ++i) want += before_entry(i, a) * before_entry(i, b);
      for (int i = 0; i < ncolr; ++i) got += after_entry(i, a) * after_entry(i, b);
      if (b == ncolr && a == ncolr)
        for (int i = 0; i < nrow; ++i) got += static_cast<long double>(y[i]) * y[i];
      if (std::fabs(got - want) > fuzz::gram_bound(norms[a], norms[b], stack)) {
        if (std::getenv("FUZZ_DUMP"))
          std::fprintf(stderr, "ncolr=%d nrow=%d ldr=%d ldx=%d ncolx=%d got=%.20Lg want=%.20Lg\n",
                       ncolr, nrow, ldr, ldx, ncolx, got, want);
        fuzz::dump("R", r0, r.data(), r.size());
        fuzz::dump("X", x0, x.data(), x.size());
        fuzz::dump("z", z0, z.data(), z.size());
        fuzz::dump("y", y0, y.data(), y.size());
        fuzz::fail("Gram matrix of [R z] not preserved", a, b);
      }
    }
  }
  return 0;
}

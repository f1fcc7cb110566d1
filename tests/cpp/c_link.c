/* A C program linking the library and the stand-in printer: a column-count
 * mismatch prints the diagnostic and leaves every array as it was. */
#include <stdio.h>
#include <string.h>

#include "tolvane.h"

int main(void) {
  double r[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  double x[2] = {1, 2}, v[2] = {0, 0}, w[3] = {0, 0, 0}, z[3] = {1, 1, 1};
  double y[2] = {3, 4};
  double before[9 + 2 + 2 + 3 + 3 + 2];
  double after[sizeof before / sizeof before[0]];
  const int ncolr = 3, ldr = 3, nrow = 2, ncolx = 1, ldx = 2;
  double *arrays[] = {r, x, v, w, z, y};
  const size_t sizes[] = {9, 2, 2, 3, 3, 2};
  size_t i, k = 0;

  for (i = 0; i < 6; ++i) {
    memcpy(before + k, arrays[i], sizes[i] * sizeof(double));
    k += sizes[i];
  }
  rblock_(&ncolr, r, &ldr, &nrow, &ncolx, x, &ldx, v, w, z, y);
  k = 0;
  for (i = 0; i < 6; ++i) {
    memcpy(after + k, arrays[i], sizes[i] * sizeof(double));
    k += sizes[i];
  }
  if (memcmp(before, after, sizeof before) != 0) {
    fputs("changed\n", stderr);
    return 1;
  }
  fputs("unchanged\n", stderr);
  return 0;
}

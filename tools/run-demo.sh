#!/usr/bin/env bash
# The demo: a million-row CSV file (generated once) fitted by foldlm reading
# it chunk by chunk, beside lm() on the same data loaded whole.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/install-deps.sh cpp r

work="$root/build/demo"
mkdir -p "$work/lib"
if [ ! -f "$work/lib/tolvane/DESCRIPTION" ] || [ -n "$(find R src include DESCRIPTION NAMESPACE -newer "$work/lib/tolvane/DESCRIPTION" 2>/dev/null | head -1)" ]; then
  (cd "$work" && rm -f tolvane_*.tar.gz && R CMD build --no-build-vignettes "$root" >build.log 2>&1)
  R CMD INSTALL -l "$work/lib" "$work"/tolvane_*.tar.gz >"$work/install.log" 2>&1
fi

csv="$work/data.csv"
if [ ! -f "$csv" ]; then
  echo "Generating $csv (1,000,000 rows) ..."
  Rscript -e '
    set.seed(2026)
    n <- 1e6
    d <- data.frame(
      x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rexp(n), x4 = runif(n, 1, 100),
      group = sample(LETTERS[1:8], n, TRUE),
      region = sample(c("north", "south", "east", "west"), n, TRUE))
    eff <- c(A = 0, B = 0.5, C = -0.3, D = 1, E = 0.2, F = -1, G = 0.7, H = 0.1)
    d$y <- 3 + 2 * d$x1 - d$x2 + 0.5 * d$x3 + 0.8 * log(d$x4) + eff[d$group] +
      0.4 * d$x1 * (d$region == "east") + rnorm(n)
    d$x3[sample(n, 500)] <- NA
    utils::write.csv(d, commandArgs(TRUE)[1], row.names = FALSE)
  ' "$csv"
fi

export R_LIBS="$work/lib"
Rscript demo/foldlm_demo.R foldlm "$csv"
Rscript demo/foldlm_demo.R lm "$csv"

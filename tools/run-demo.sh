#!/usr/bin/env bash
# The demo: a million-row CSV file (generated once) fitted by foldlm reading
# it chunk by chunk, beside lm() on the same data loaded whole.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/install-deps.sh cpp r

work="$root/build/demo"
mkdir -p "$work/lib"
if [ ! -f "$work/lib/tolvane/DESCRIPTION" ] || [ -n "$(find R src inst DESCRIPTION NAMESPACE -newer "$work/lib/tolvane/DESCRIPTION" 2>/dev/null | head -1)" ]; then
  (cd "$work" && rm -f tolvane_*.tar.gz && R CMD build --no-build-vignettes "$root" >build.log 2>&1)
  R CMD INSTALL -l "$work/lib" "$work"/tolvane_*.tar.gz >"$work/install.log" 2>&1
fi

csv="$work/data.csv"
if [ ! -f "$csv" ]; then
  echo "Generating $csv (1,000,000 rows) ..."
  Rscript -e 'source("demo/demo_data.R"); write_demo_file(commandArgs(TRUE)[1])' "$csv"
fi

export R_LIBS="$work/lib"
Rscript demo/foldlm_demo.R foldlm "$csv"
Rscript demo/foldlm_demo.R lm "$csv"

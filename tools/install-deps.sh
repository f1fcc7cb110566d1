#!/usr/bin/env bash
# Installs the Debian packages a build needs, if any are missing.
#   tools/install-deps.sh cpp     compiler, CMake, GoogleTest, both BLAS libraries
#   tools/install-deps.sh r       R, testthat and the database packages the tests use, and
#                                 what R CMD check --as-cran and the vignettes need (pandoc, qpdf)
#   tools/install-deps.sh bench   Google Benchmark and the R packages compared against
# As root it runs apt-get; otherwise it names what is missing and stops.
set -euo pipefail

packages=()
for profile in "$@"; do
  case "$profile" in
    cpp) packages+=(g++ cmake make libgtest-dev libblas3 libblas-dev liblapack3
                    liblapack-dev libopenblas0-pthread binutils clang libclang-rt-14-dev
                    valgrind) ;;
    # r-cran-checkmate: the argument checks of R/check_args.R (tested, fast, C-level checks).
    r)   packages+=(r-base-dev zlib1g-dev liblzma-dev libbz2-dev r-cran-testthat r-cran-dbi r-cran-rsqlite r-cran-cli
                    r-cran-generics r-cran-sandwich r-cran-lmtest r-cran-broom
                    r-cran-data.table r-cran-readr r-cran-vroom r-cran-rpostgresql postgresql
                    r-cran-dbplyr r-cran-future r-cran-future.apply
                    r-cran-future.batchtools r-cran-mass r-cran-aer r-cran-cardata
                    r-cran-ggplot2 slurm-wlm munge r-cran-parallelly r-cran-withr
                    r-cran-tibble r-cran-dplyr r-cran-car r-cran-emmeans r-cran-multcomp
                    r-cran-performance r-cran-insight r-cran-parameters r-cran-knitr
                    r-cran-rmarkdown r-cran-plm r-cran-effects r-cran-pscl r-cran-checkmate
                    r-cran-roxygen2 r-cran-lintr r-cran-covr pandoc qpdf) ;;
    bench) packages+=(libbenchmark-dev r-cran-rcppeigen r-cran-rcpparmadillo) ;;
    *)   echo "install-deps: unknown profile '$profile'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with:  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

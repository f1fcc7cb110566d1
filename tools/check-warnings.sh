#!/usr/bin/env bash
# Compiles the R package's own C and C++ sources with -Wall -Wextra against
# R's headers (as R CMD INSTALL does, plus the warnings) and fails on any
# warning, so that a new one is seen the day it is written.
set -uo pipefail
cd "$(dirname "$0")/../src"
rflags=$(R CMD config --cppflags)
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
status=0
for f in *.c update/*.cpp retriangulate/*.cpp *.cpp; do
  case "$f" in
    # R's registration tables cast each routine to DL_FUNC and leave the
    # optional argument types out: the idiom R's manual gives.
    init.c) cmd=(gcc -std=gnu11 -Wno-cast-function-type -Wno-missing-field-initializers) ;;
    *.c)   cmd=(gcc -std=gnu11) ;;
    *.cpp) cmd=(g++ -std=gnu++17 -pthread) ;;
  esac
  if ! msg=$("${cmd[@]}" -O2 -fpic -Wall -Wextra -Werror -ffp-contract=off \
             $rflags -I../inst/include -c "$f" -o "$out/x.o" 2>&1); then
    echo "$msg" | head -20; status=1
  fi
done
[ $status -eq 0 ] && echo "no warnings under -Wall -Wextra"
exit $status

#!/usr/bin/env bash
# run_octave_test.sh <octave-cli> <test file> <folder...>
# Runs the test blocks of one file in a fresh octave-cli with the given folders on the path;
# fails unless every block passes.
set -euo pipefail
octave=$1
file=$2
shift 2
paths="addpath('$(dirname "$file")');"
for d in "$@"; do paths="$paths addpath('$d');"; done
exec "$octave" --norc --no-gui --no-window-system --quiet --eval "
  $paths
  [n, nmax] = test('$file', 'quiet', stdout);
  printf('%s: %d of %d passed\n', '$(basename "$file")', n, nmax);
  exit(double(n != nmax || nmax == 0));"

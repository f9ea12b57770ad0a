#!/bin/sh
# Runs each fuzz target for SECONDS seconds (60 unless given) in the fuzz
# build, from the committed seeds and minimised findings, and exits
# non-zero at the first finding. New inputs go to a working corpus inside
# the build folder; a finding goes to BUILD/fuzz-artifacts/TARGET/, to be
# minimised into fuzz/regress/TARGET/.
#
#   cmake --workflow --preset fuzz && fuzz/run.sh 60
#
# Further arguments go to libFuzzer, e.g. -fork=4 for four processes.
# VDISK_FUZZ_TARGETS names the targets to run (both unless set), e.g.
# VDISK_FUZZ_TARGETS=fuzz_check; VDISK_FUZZ_BUILD the fuzz build folder.
set -eu

seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
build=${VDISK_FUZZ_BUILD:-$here/../build/fuzz}
build=$(cd "$build" && pwd)

for target in ${VDISK_FUZZ_TARGETS:-fuzz_operations fuzz_check}; do
  binary=$build/fuzz/$target
  if [ ! -x "$binary" ]; then
    echo "run.sh: $binary is missing; build it with: cmake --workflow --preset fuzz" >&2
    exit 2
  fi
  work=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts/$target
  mkdir -p "$work" "$artifacts" "$here/regress/$target"
  echo "== $target for $seconds s"
  # The image of fuzz_operations comes first in its input, then the
  # program: room for both.
  "$binary" -max_total_time="$seconds" -max_len=69632 -timeout=10 -rss_limit_mb=2048 \
    -dict="$here/vdisk.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$@" "$work" "$here/corpus/$target" "$here/regress/$target"
done

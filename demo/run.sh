#!/usr/bin/env bash
# The demo: a new empty image in a scratch folder, and the tools run on it.
# Usage: demo/run.sh BINDIR   (the build folder that holds the programs)
set -euo pipefail
bin=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vdisk-demo-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
for tool in "$bin"/*/; do PATH="$tool:$PATH"; done
export PATH

show() {
  printf '\n$ %s\n' "$*"
  "$@"
}

show mkdisk
show diskshell -w -f "$here/notes.txt"
show spacereport
show catalog x
show diskcheck

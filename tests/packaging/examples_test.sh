#!/usr/bin/env bash
# The examples of the README and of the manual pages, run as written, each
# in a scratch folder with a scratch HOME, standard input from /dev/null.
#
# README: every ```sh block but the first (the two set-up commands, which
# CI runs itself). The walk-through, which installs the programs, runs from
# the clone's folder with only the system's PATH, so that the programs it
# uses are the ones it installed (from a new demo build in place of
# build/demo, built as the demo builds it: its build preset's target); then
# once more from a demo build configured as on a machine without
# libfuse3-dev, which has no mount.
# Every other block runs in a folder holding an empty image, with this
# build's programs on PATH; a block that runs python3 has the clone's
# Python module on PYTHONPATH and the libvdisk.so.0 this build made for its
# tests on LD_LIBRARY_PATH, as an installed python3-vdisk and libvdisk0
# would give them.
#
# Manual pages: the "$ " lines of each program's page's EXAMPLES, in order,
# with the "> " lines that go on a command's here-document, as one script in a folder holding an empty image, with this build's
# programs; the library's page's program is built and run as its commands
# say.
#
# Usage: examples_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
built_path=$build/spacereport:$build/catalog:$build/mkdisk:$build/diskshell:$build/diskcheck:$build/conform:$build/mount:$PATH

# Runs SCRIPT in FOLDER with PATH, as example NAME; a failure shows its output.
# An example that mounts an image runs in a mount namespace of its own, as
# root with FUSE, and is left out (with a line that says so) elsewhere.
run_example() {
  local name=$1 folder=$2 path=$3 script=$4
  local runner=() python=()
  if [[ $script == *vdiskmount* ]]; then
    if [[ $(id -u) -ne 0 || ! -c /dev/fuse ]] || ! command -v fusermount3 >/dev/null; then
      echo "examples_test: $name mounts an image, which needs root and FUSE here; left out"
      return 0
    fi
    runner=(unshare -m --propagation private)
  fi
  if [[ $script == *python3* ]]; then
    if ! command -v python3 >/dev/null; then
      echo "examples_test: $name runs python3, which is missing here; left out"
      return 0
    fi
    python=(PYTHONPATH="$source/python" LD_LIBRARY_PATH="$build/library" PYTHONDONTWRITEBYTECODE=1)
  fi
  mkdir -p "$scratch/home"
  if ! (cd "$folder" && env HOME="$scratch/home" PATH="$path" "${python[@]}" "${runner[@]}" \
        bash -e -o pipefail -c "$script" </dev/null >"$scratch/output" 2>&1); then
    echo "examples_test: $name failed:"
    sed 's/^/  /' "$scratch/output"
    failures=$((failures + 1))
  fi
}

# Runs the README's walk-through SCRIPT as example NAME in a new scratch
# HOME, then checks what it installed: the programs, the manual pages (man
# finds them), vdisk.pc and the CMake package.
walk_through() {
  local name=$1 script=$2
  rm -rf "$scratch/home"
  run_example "$name" "$source" "$PATH" "$script"
  local local=$scratch/home/.local missing=()
  local want=(bin/mkdisk bin/spacereport bin/catalog bin/diskshell bin/diskcheck
    share/man/man1/diskshell.1 lib/pkgconfig/vdisk.pc lib/cmake/vdisk/vdiskConfig.cmake)
  local file
  for file in "${want[@]}"; do
    [[ -e $local/$file ]] || missing+=("$file")
  done
  if ((${#missing[@]} > 0)); then
    echo "examples_test: $name did not install: ${missing[*]}"
    failures=$((failures + 1))
  elif ! MANPATH=$local/share/man man -w diskshell >/dev/null 2>&1; then
    echo "examples_test: $name: man finds no page for diskshell"
    failures=$((failures + 1))
  fi
}

# A new folder that holds an empty image, made by this build's mkdisk.
folder_with_image() {
  local folder
  folder=$(mktemp -d "$scratch/example.XXXXXX")
  (cd "$folder" && "$build/mkdisk/mkdisk")
  echo "$folder"
}

# ---- README ----------------------------------------------------------------
mapfile -d '' blocks < <(awk '
  /^```sh$/ { inside = 1; text = ""; next }
  /^```$/ && inside { inside = 0; printf "%s%c", text, 0; next }
  inside { text = text $0 "\n" }' "$source/README.md")
[[ ${#blocks[@]} -ge 3 ]] || { echo "examples_test: found only ${#blocks[@]} sh blocks in README.md"; exit 1; }
for i in "${!blocks[@]}"; do
  [[ $i -eq 0 ]] && continue
  block=${blocks[$i]}
  if [[ $block == *"cmake --install build/demo"* ]]; then
    # A new demo build, as the demo leaves it on a fresh clone: its build
    # preset builds its own target, not every one. Then the same on a
    # machine without libfuse3-dev, where pkg-config finds libedit alone.
    demo=$scratch/demo
    (cd "$source" && cmake --preset demo -B "$demo" >/dev/null &&
      cmake --build "$demo" --target vdisk_demo >/dev/null)
    walk_through "README block $i (the walk-through)" "${block//build\/demo/$demo}"
    mkdir -p "$scratch/pkgconfig"
    ln -sf "$(pkg-config --variable=pcfiledir libedit)/libedit.pc" "$scratch/pkgconfig/"
    no_fuse=$scratch/demo-without-fuse
    (cd "$source" && PKG_CONFIG_LIBDIR=$scratch/pkgconfig cmake --preset demo -B "$no_fuse" \
      >/dev/null && cmake --build "$no_fuse" --target vdisk_demo >/dev/null)
    walk_through "README block $i (the walk-through, no libfuse3)" "${block//build\/demo/$no_fuse}"
    if [[ -e $scratch/home/.local/bin/vdiskmount ]]; then
      echo "examples_test: a build without libfuse3 installed vdiskmount"
      failures=$((failures + 1))
    fi
  else
    run_example "README block $i" "$(folder_with_image)" "$built_path" "$block"
  fi
done

# ---- Manual pages ----------------------------------------------------------
# The "$ " lines of a page's EXAMPLES, a line continued with \ joined.
commands_of() {
  MANWIDTH=200 man -E ascii -l "$1" 2>/dev/null |
    sed -n '/^EXAMPLES$/,/^SEE ALSO$/p' |
    awk '/^ *\$ / { sub(/^ *\$ /, ""); line = $0; more = 1; if (line ~ /\\$/) { sub(/\\$/, "", line); held = held line; next }
                                      print held line; held = ""; next }
         more && /^ *> / { sub(/^ *> /, ""); print; next }
         { more = 0 }
         held != "" { sub(/^ */, ""); line = $0; if (line ~ /\\$/) { sub(/\\$/, "", line); held = held line; next }
                      print held line; held = "" }'
}

for page in "$source"/man/*.1; do
  name=$(basename "$page")
  script=$(commands_of "$page")
  [[ -n $script ]] || { echo "examples_test: $name has no example"; failures=$((failures + 1)); continue; }
  run_example "$name" "$(folder_with_image)" "$built_path" "$script"
done

# The library's page: its program (the first example, as the page's source
# has it, its escapes undone) is saved as the file its commands name, and
# they build it against this build installed into a scratch prefix, with
# pkg-config, and run it in a folder without an image.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for page in "$source"/man/*.3; do
  name=$(basename "$page")
  folder=$(mktemp -d "$scratch/example.XXXXXX")
  awk '/^\.SH EXAMPLES/ { examples = 1 } examples && /^\.EX/ { inside = 1; next }
       inside && /^\.EE/ { exit } inside { print }' "$page" |
    sed -e 's/\\e/\\/g' -e 's/\\-/-/g' >"$folder/program.c"
  script=$(commands_of "$page")
  source_name=$(grep -oE '[a-z_]+\.c' <<<"$script" | head -n 1)
  [[ -n $script && -n $source_name && -s $folder/program.c ]] ||
    { echo "examples_test: $name has no program and commands"; failures=$((failures + 1)); continue; }
  mv "$folder/program.c" "$folder/$source_name"
  run_example "$name" "$folder" "$built_path" \
    "export PKG_CONFIG_PATH=$prefix/lib/pkgconfig:$prefix/lib/$(gcc -print-multiarch 2>/dev/null)/pkgconfig; $script"
done

[[ $failures -eq 0 ]] || exit 1
echo "examples_test: every example of README.md and the manual pages ran"

#!/bin/sh
# The Python module's tests, as CTest runs them: with PYTHONPATH and
# LD_LIBRARY_PATH set by the caller. Exits 77 (skipped) without python3.
#
# Usage: run_tests.sh TESTS_DIR
command -v python3 >/dev/null 2>&1 || { echo "run_tests: no python3; skipped"; exit 77; }
exec python3 -m unittest discover --start-directory "$1" --pattern 'test_*.py' --verbose

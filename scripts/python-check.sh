#!/usr/bin/env bash
# Installs the Python package the way the README says, for Debian's own
# /usr/bin/python3 (whatever python3 comes first on PATH) into a fresh
# virtual environment, with Debian's packages only and no package index,
# then runs its pytest suite against the installed package on the sample
# archive.
#   QUELLMOOR_BUILD_DIR   build directory for make_sample_archive (default: build)
#   QUELLMOOR_PYTHON_ENV  the virtual environment (default: build/python-env)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh base python
root=$PWD
build=${QUELLMOOR_BUILD_DIR:-build}
env_dir=${QUELLMOOR_PYTHON_ENV:-build/python-env}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target make_sample_archive

rm -rf "$env_dir"
/usr/bin/python3 -m venv --system-site-packages "$env_dir"
"$env_dir/bin/pip" install --no-build-isolation --no-index --quiet .

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/crates/quellmoor-dat/tools/make_sample_archive" "$work/sample.dat"
# From a directory outside the tree, so that `import quellmoor_dat` finds
# the installed package and nothing else.
cd "$work"
QUELLMOOR_SAMPLE_DAT="$work/sample.dat" "$root/$env_dir/bin/python" -m pytest -p no:cacheprovider \
  "$root/crates/quellmoor-dat/bindings/python/tests"

#!/usr/bin/env bash
# scripts/demo configures a new build folder as below on a machine with only
# the build packages (scripts/setup without --tests). Test-only libraries are
# hidden from CMake here, so looking one up outside the tests fails this.
#   demo_configures_without_test_libraries.sh <repository root>
set -u
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
hidden=()
for package in GTest GMock benchmark Python3; do
    hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
if ! cmake -S "$1" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVASKGRUN_BUILD_TESTS=OFF -DVASKGRUN_BUILD_BENCHMARKS=OFF "${hidden[@]}" > "$folder.log" 2>&1; then
    cat "$folder.log"
    rm -f "$folder.log"
    echo "FAIL: the demo's configuration needs a test-only package"
    exit 1
fi
rm -f "$folder.log"
echo "configured without GTest, benchmark and Python"

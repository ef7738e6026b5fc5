#!/usr/bin/env bash
# Builds the library and runs the example merchant programs: the small one
# on files generated for it (a development-environment key file, trust
# store and properties file), then the main road of an authentication and
# a signing against the test support's stand-ins and simulated client.
set -euo pipefail
cd "$(dirname "$0")/.."
# The library's build needs and, since the demo's peers are made by the
# test support library (so the tree is configured with its tests),
# GoogleTest; the test runners (SoftHSM2, xmlsec1, ...) are not needed.
bash .ci/deps.sh g++ cmake ninja-build openssl libssl-dev libexpat1-dev libp11-kit-dev libgtest-dev
build=build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target merchant demo_files mainroad mainroad_peers
files="$build/demo-files"
rm -rf "$files"; mkdir -p "$files"
password=$("$build/examples/demo_files" "$files")
"$build/examples/merchant" "$files/merchant.p12" "$password" "$files/merchant.properties"
echo
"$build/examples/mainroad" "$build/examples/mainroad_peers"

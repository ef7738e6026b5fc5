#!/usr/bin/env bash
# Replays one fuzz target over its seeds, made afresh, and its committed
# corpus: replay.sh <replay executable> <name> <work directory>. The seeds
# come first: a target's initialisation writes its own into the first
# directory it is given.
set -euo pipefail
exe=$1 name=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
seeds=$work/$name
rm -rf "$seeds"
mkdir -p "$seeds"
if [ -f "$here/seeds_$name.sh" ]; then
  bash "$here/seeds_$name.sh" "$seeds"
  [ -n "$(ls -A "$seeds")" ] || { echo "seeds_$name.sh made no seeds" >&2; exit 1; }
fi
dirs=("$seeds")
if [ -d "$here/corpus/$name" ]; then dirs+=("$here/corpus/$name"); fi
"$exe" "${dirs[@]}"
rm -rf "$seeds"

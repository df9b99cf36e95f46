#!/bin/sh
# engine_exports.sh MODULE OUT_DIR ARCHIVE...
#
# Writes what a program that opens the engine module MODULE must export to it, from the symbols the
# module names:
#   OUT_DIR/exports.list  a dynamic list (--dynamic-list) of the symbols to export: those the module
#                         leaves undefined that one of the ARCHIVEs (our static libraries) defines,
#                         and the shared data the module defines itself as the program may (unique and
#                         weak objects: template statics, statics of inline functions, vague typeinfo
#                         and vtables), so the module binds to the program's one copy;
#   OUT_DIR/pull.ld       a linker script naming the first kind as EXTERN, so each is pulled from its
#                         library into the program even where nothing else of the program calls it.
# A file whose contents did not change is left alone, so the program is not linked again for nothing.
set -eu
module=$1
out=$2
shift 2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nm -D --undefined-only --format=posix "$module" | awk '{ sub(/@.*/, "", $1); print $1 }' | sort -u >"$work/undefined"
nm -g --defined-only --format=posix "$@" 2>/dev/null | awk 'NF >= 2 && $2 != "U" { print $1 }' | sort -u >"$work/ours"
comm -12 "$work/undefined" "$work/ours" >"$work/pulled"
nm -D --defined-only --format=posix "$module" | awk '$2 == "u" || $2 == "V" { print $1 }' | sort -u >"$work/shared"

{
  echo "{"
  sort -u "$work/pulled" "$work/shared" | sed 's/.*/  "&";/'
  echo "};"
} >"$work/exports.list"
{
  echo "/* The symbols of ours that the engine module takes from the program. */"
  if [ -s "$work/pulled" ]; then
    echo "EXTERN("
    sed 's/.*/  &/' "$work/pulled"
    echo ")"
  fi
} >"$work/pull.ld"

for file in exports.list pull.ld; do
  if ! cmp -s "$work/$file" "$out/$file"; then
    cp "$work/$file" "$out/$file"
  fi
done

#!/bin/sh
# Compiler launcher of the header checks: the compile runs with -fsyntax-only (the flags carry it),
# which writes the dependency file but no object, so the object ninja waits for is left empty.
out=
prev=
for a in "$@"; do
  [ "$prev" = -o ] && out=$a
  prev=$a
done
"$@" || exit
[ -n "$out" ] && : >"$out"

#!/usr/bin/env bash
# Copies a ROM with one bit flipped, for the boots that must find it damaged.
#
#   flip-bit.sh IN OFFSET OUT      OUT is IN with bit 0 of the byte at OFFSET
#                                  (decimal or 0x hex) inverted
set -euo pipefail

in="$1" offset=$(($2)) out="$3"
size=$(stat -c %s "$in")
if ((offset < 0 || offset >= size)); then
  echo "flip-bit.sh: offset $2 lies outside $in ($size bytes)" >&2
  exit 1
fi
byte=$(od -An -tu1 -j "$offset" -N1 "$in")
cp "$in" "$out.tmp"
printf "\\$(printf '%03o' $((byte ^ 1)))" |
  dd of="$out.tmp" bs=1 seek="$offset" conv=notrunc status=none
mv "$out.tmp" "$out"

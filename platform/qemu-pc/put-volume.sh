#!/usr/bin/env bash
# Copies a ROM with a volume written over it at a flash address, as a
# careless flash tool would: for the boots that must refuse what comes of it.
#
#   put-volume.sh IN.bin VOLUME.fv ADDRESS OUT.bin
set -euo pipefail

in="$1" volume="$2" address=$(($3)) out="$4"
size=$(stat -c %s "$in")
offset=$((address - (0x100000000 - size)))
if ((offset < 0 || offset + $(stat -c %s "$volume") > size)); then
  echo "put-volume.sh: $volume at $3 does not lie inside $in ($size bytes)" >&2
  exit 1
fi
cp "$in" "$out.tmp"
dd if="$volume" of="$out.tmp" bs=1 seek="$offset" conv=notrunc status=none
mv "$out.tmp" "$out"

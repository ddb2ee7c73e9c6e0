#!/usr/bin/env bash
# Takes the first file of a firmware volume, past any pad file, out as a
# firmware file of its own: how a PEIM laid out by mkte volume becomes a
# .ffs that other layouts place.
#
#   first-file.sh VOLUME.fv OUT.ffs
set -euo pipefail

volume="$1" out="$2"
# Little-endian fields: u16 HeaderLength at 0x30; a file's type at 0x12 and
# its 24-bit size at 0x14.
field() { od -An -tu1 -j "$2" -N "$3" "$1" | awk '{v = 0; for (i = NF; i >= 1; i--) v = v * 256 + $i; print v}'; }
offset=$(field "$volume" 48 2)
size_of_volume=$(stat -c %s "$volume")
while ((offset + 24 <= size_of_volume)); do
  type=$(field "$volume" $((offset + 0x12)) 1)
  size=$(field "$volume" $((offset + 0x14)) 3)
  if ((size < 24 || type == 0xFF)); then
    break
  fi
  if ((type != 0xF0)); then
    dd if="$volume" of="$out.tmp" bs=1 skip="$offset" count="$size" status=none
    mv "$out.tmp" "$out"
    exit 0
  fi
  offset=$(((offset + size + 7) / 8 * 8))
done
echo "first-file.sh: $volume holds no file but pad files" >&2
exit 1

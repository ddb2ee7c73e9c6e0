#!/usr/bin/env bash
# The ROM through an outside parser of volumes (UEFIExtract): it must find
# the three volumes, the variable store, both PEIMs and the volume top
# file, report no fault, find every header and data checksum valid, and
# see each TE image's run address (its "adjusted image base") where the
# image lies.
#
#   rom_report_test.sh UEFIEXTRACT ROM
set -uo pipefail

uefiextract="$1" rom="$2"
if ! command -v "$uefiextract" >/dev/null; then
  echo "FAIL: $uefiextract not found: install Debian's uefitool-cli (scripts/deps.sh does)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$rom" "$work/rom.bin"
cd "$work"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

"$uefiextract" rom.bin report > report.out 2>&1 || fail "UEFIExtract report answered $?"
"$uefiextract" rom.bin all > all.out 2>&1 || fail "UEFIExtract all answered $?"
cat rom.bin.report.txt
if [[ -s report.out || -s all.out ]]; then
  fail "UEFIExtract reported faults:"
  cat report.out all.out
fi

for pattern in \
  '^ Volume +\| NVRAM +\| 00000000 \| 00010000 ' \
  '^ VSS store ' \
  '^ Volume +\| FFSv2 +\| 00070000 \| 00020000 ' \
  '^ File +\| PEI module +\| 0007[0-9A-F]{4} .* SampleCaller$' \
  '^ File +\| PEI module +\| 000[78][0-9A-F]{4} .* VariablePei$' \
  '^ Volume +\| FFSv2 +\| 000F0000 \| 00010000 ' \
  '^ File +\| Raw +\| 000F0FE8 \| 0000F018 .* Volume Top File$'; do
  grep -Eq "$pattern" rom.bin.report.txt || fail "the report has no line matching: $pattern"
done

checksums=$(find rom.bin.dump -name info.txt -exec grep -ih 'checksum: ' {} +)
echo "$checksums" | grep -v ', valid$' && fail "a checksum is not valid"
# The three volume headers, the header and data of every file (pad files
# included), and the data CRC of the one flash variable that has one.
files=$(grep -c '^ File ' rom.bin.report.txt)
valid=$(echo "$checksums" | grep -c ', valid$')
((valid == 3 + 2 * files + 1)) || fail "$valid valid checksums, not $((3 + 2 * files + 1)) for $files files"

tes=0
while IFS= read -r info; do
  data=$(grep -m1 '^Data address: ' "$info" | cut -d' ' -f3)
  adjusted=$(grep -m1 '^Adjusted image base: ' "$info" | cut -d' ' -f4)
  [[ "$data" == "$adjusted" ]] ||
    fail "${info%/info.txt}: the TE image lies at $data but runs at $adjusted"
  tes=$((tes + 1))
done < <(find rom.bin.dump -path '*TE image section/info.txt')
((tes == 2)) || fail "$tes TE images, not 2"
exit $failed

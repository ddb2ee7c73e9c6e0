#!/usr/bin/env bash
# PEIMs keep data in the MMX registers for the whole phase, so the
# platform's image may touch no x87, MMX or SSE state after its reset code
# initialises the FPU: its one fninit must be the only such instruction.
#
#   no_fpu_test.sh OBJDUMP PLATFORM.elf
set -uo pipefail

objdump="$1" elf="$2"
# "address: <tab>mnemonic<tab>operands", one line per instruction.
instructions=$("$objdump" -d --no-show-raw-insn "$elf" | grep -P '^\s*[0-9a-f]+:\s*\t')
count=$(echo "$instructions" | wc -l)
touching=$(echo "$instructions" | awk -F'\t' '
  $2 ~ /^f/ || $2 ~ /^(emms|ldmxcsr|stmxcsr|xsave|xrstor)/ || $3 ~ /%(mm|xmm|st)/')
echo "$count instructions; those touching FPU, MMX or SSE state:"
echo "$touching"
if [[ $(echo "$touching" | wc -l) -ne 1 || "$touching" != *fninit* ]]; then
  echo "FAIL: the platform must touch that state only with the reset code's fninit"
  exit 1
fi

#!/usr/bin/env bash
# PEIMs keep data in the MMX registers for the whole phase, so the
# platform's image may touch x87, MMX or SSE state only where PEI is not
# running: the reset code's fninit before it, and, once it is over, the
# end of PEI (EndOfPei: fnstenv, emms, fnsave). No other instruction may.
#
#   no_fpu_test.sh OBJDUMP PLATFORM.elf
set -uo pipefail

objdump="$1" elf="$2"
# "address: <tab>mnemonic<tab>operands", one line per instruction, each
# after the name of the function it lies in.
touching=$("$objdump" -d --no-show-raw-insn "$elf" | awk -F'\t' '
  /^[0-9a-f]+ <.*>:$/ { function_name = $0; sub(/^[0-9a-f]+ </, "", function_name); sub(/>:$/, "", function_name) }
  /^ *[0-9a-f]+: *\t/ && ($2 ~ /^f/ || $2 ~ /^(emms|ldmxcsr|stmxcsr|xsave|xrstor)/ || $3 ~ /%(mm|xmm|st)/) {
    print function_name ": " $2 }')
echo "instructions touching FPU, MMX or SSE state:"
echo "$touching"
expected="ProtectedModeEntry: fninit
_Z8EndOfPeij: fnstenv
_Z8EndOfPeij: emms
_Z8EndOfPeij: fnsave"
if [[ "$touching" != "$expected" ]]; then
  echo "FAIL: the platform must touch that state only with the reset code's fninit and the"
  echo "end of PEI's fnstenv, emms and fnsave; expected:"
  echo "$expected"
  exit 1
fi

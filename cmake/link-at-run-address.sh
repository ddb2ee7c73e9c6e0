#!/usr/bin/env bash
# The link of an image that may move, run by the build in place of the link
# command given after MKTE and ADDRESS:
#
#   link-at-run-address.sh MKTE ADDRESS LINKER ARGS... /base:GUESS ...
#
# The base the build gives assumes that the image carries a relocation
# section, whose header the TE image drops. An image that holds no absolute
# address gets none, so its TE header would lie elsewhere than ADDRESS: mkte
# says from the linked image which base puts it at ADDRESS, and when that is
# another base the image is linked again there. The image's layout does not
# depend on its base, so the second link is the last.
set -euo pipefail
mkte=$1 address=$2
shift 2
"$@"
out='' given=''
for arg in "$@"; do
  case $arg in
    /out:*) out=${arg#/out:} ;;
    /base:*) given=${arg#/base:} ;;
  esac
done
wanted=$("$mkte" link-base --address "$address" "$out")
if (( wanted != given )); then
  args=()
  for arg in "$@"; do
    case $arg in
      /base:*) args+=("/base:$wanted") ;;
      *) args+=("$arg") ;;
    esac
  done
  "${args[@]}"
fi

#!/usr/bin/env bash
# Every executable Tavrin ships or tests with carries a version resource with the project's
# version and an application manifest that runs it as its caller (asInvoker) on Windows 10 and
# later; the helper programs, whose text is narrow, ask for UTF-8 as their code page. Read back
# from the built files by the probe, under Wine.
#   windows_resources_test.sh WINE_RUN PREFIX PROBE VERSION RECEIVER HELPER...
set -euo pipefail
wine_run=$1 prefix=$2 probe=$3 version=$4 receiver=$5
shift 5
failed=0
check() {  # check EXE UTF8(yes|no)
  local exe=$1 utf8=$2 name dump
  name=$(basename "$exe")
  if ! dump=$("$wine_run" "$prefix" "$probe" resources "$exe" 2>&1); then
    echo "FAIL $name: $dump"
    failed=1
    return
  fi
  local wanted=("FileVersion=$version" "ProductVersion=$version" "FixedFileVersion=$version.0" "ProductName=Tavrin"
                "OriginalFilename=$name" 'level="asInvoker"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}')
  [ "$utf8" = yes ] && wanted+=('<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>')
  for text in "${wanted[@]}"; do
    if ! grep -qF -- "$text" <<<"$dump"; then
      echo "FAIL $name: no $text in"
      echo "$dump"
      failed=1
    fi
  done
  grep -q '^FileDescription=.' <<<"$dump" || { echo "FAIL $name: no description"; failed=1; }
}
check "$receiver" no
for helper in "$@"; do check "$helper" yes; done
[ "$failed" -eq 0 ] || exit 1
echo "$(($# + 1)) executables with their version and manifest"

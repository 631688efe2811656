# Sourced by the test scripts: runs named stages so that one failing stage does not hide the
# later ones, and ends with one line per failed stage.
#
#   stage NAME COMMAND [ARG...]   runs the command (errexit on inside); remembers a failure
#   stages_passed NAME...         true when every named stage ran and passed
#   run_ctest [ARG...]            ctest with the arguments; its failed tests join the report
#   stages_finish                 prints the failed stages and returns non-zero if there were any
#
# Scripts that run each other share one report (VISTREL_STAGE_REPORT): the outermost one prints
# every failed stage and test at its very end, where a log cut to its tail still shows them.

VISTREL_FAILED_STAGES=()
VISTREL_PASSED_STAGES=()
if [ -z "${VISTREL_STAGE_REPORT:-}" ]; then
  VISTREL_STAGE_REPORT=$(mktemp -t vistrel-stages.XXXXXX)
  VISTREL_STAGE_REPORT_OWNER=$BASHPID
  export VISTREL_STAGE_REPORT
  trap 'rm -f "$VISTREL_STAGE_REPORT"' EXIT
fi

stage() {
  local name=$1 status started=$SECONDS path=${VISTREL_STAGE_PATH:-}$1
  shift
  echo "== stage: $path ($(date -u +%H:%M:%S))"
  set +e
  # A subshell outside any condition keeps errexit working inside the stage's functions.
  (set -e; export VISTREL_STAGE_PATH="$path/"; "$@")
  status=$?
  set -e
  echo "== stage $path took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
  if [ "$status" -eq 0 ]; then
    VISTREL_PASSED_STAGES+=("$name")
  else
    VISTREL_FAILED_STAGES+=("$name (exit $status)")
    echo "== stage failed: $path (exit $status)"
    echo "FAILED stage: $path (exit $status)" >>"$VISTREL_STAGE_REPORT"
  fi
}

stages_passed() {
  local name
  for name in "$@"; do
    [[ " ${VISTREL_PASSED_STAGES[*]} " == *" $name "* ]] || return 1
  done
}

run_ctest() {
  local output status
  output=$(mktemp -t vistrel-ctest.XXXXXX)
  set +e
  ctest "$@" 2>&1 | tee "$output"
  status=${PIPESTATUS[0]}
  set -e
  # CTest ends a failing run with "The following tests FAILED:" and one "NUM - NAME (WHY)" each.
  local where=${VISTREL_STAGE_PATH:-ctest/}
  awk -v where="${where%/}" '
    /^The following tests FAILED:/ { listing = 1; next }
    listing && sub(/^[[:space:]]*[0-9]+ - /, "") { print "  failed test in " where ": " $0 }
  ' "$output" >>"$VISTREL_STAGE_REPORT"
  rm -f "$output"
  return "$status"
}

stages_finish() {
  local status=0
  [ ${#VISTREL_FAILED_STAGES[@]} -eq 0 ] || status=1
  if [ "${VISTREL_STAGE_REPORT_OWNER:-}" = "$BASHPID" ]; then
    [ -s "$VISTREL_STAGE_REPORT" ] && cat "$VISTREL_STAGE_REPORT"
    rm -f "$VISTREL_STAGE_REPORT"
  else
    local failure
    for failure in "${VISTREL_FAILED_STAGES[@]}"; do echo "FAILED stage: $failure"; done
  fi
  return "$status"
}

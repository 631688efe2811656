# Sourced by the test scripts: runs named stages so that one failing stage does not hide the
# later ones, and ends with one line per failed stage.
#
#   stage NAME COMMAND [ARG...]   runs the command (errexit on inside); remembers a failure
#   stages_passed NAME...         true when every named stage ran and passed
#   stages_finish                 prints the failed stages and returns non-zero if there were any

VISTREL_FAILED_STAGES=()
VISTREL_PASSED_STAGES=()

stage() {
  local name=$1 status started=$SECONDS
  shift
  echo "== stage: $name ($(date -u +%H:%M:%S))"
  set +e
  # A subshell outside any condition keeps errexit working inside the stage's functions.
  (set -e; "$@")
  status=$?
  set -e
  echo "== stage $name took $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
  if [ "$status" -eq 0 ]; then
    VISTREL_PASSED_STAGES+=("$name")
  else
    VISTREL_FAILED_STAGES+=("$name (exit $status)")
    echo "== stage failed: $name (exit $status)"
  fi
}

stages_passed() {
  local name
  for name in "$@"; do
    [[ " ${VISTREL_PASSED_STAGES[*]} " == *" $name "* ]] || return 1
  done
}

stages_finish() {
  [ ${#VISTREL_FAILED_STAGES[@]} -eq 0 ] && return 0
  local failure
  for failure in "${VISTREL_FAILED_STAGES[@]}"; do echo "FAILED stage: $failure"; done
  return 1
}

# Sourced by the test scripts: `stage NAME COMMAND...` runs one stage and records its time, and the
# outermost script prints every stage's time when it ends, also when a stage fails.
# MOLV_STAGE_LOG names the record, so that a script the run calls adds its stages to the same table.

if [ -z "${MOLV_STAGE_LOG:-}" ]; then
  MOLV_STAGE_LOG=$(mktemp)
  export MOLV_STAGE_LOG
  molvStagesOwner=1
else
  molvStagesOwner=
fi
molvStage=
molvStageStart=

molvRecordStage() {
  awk -v name="$molvStage" -v from="$molvStageStart" -v to="$EPOCHREALTIME" -v how="$1" \
    'BEGIN { printf "%s %.1f %s\n", name, to - from, how }' >>"$MOLV_STAGE_LOG"
}

stage() {
  local name=$1
  shift
  molvStage=$name
  molvStageStart=$EPOCHREALTIME
  "$@"
  molvRecordStage ok
  molvStage=
}

# For the script's EXIT trap: records the stage that was cut short, and the outermost script prints
# the table to standard error.
stagesOnExit() {
  if [ -n "$molvStage" ]; then
    molvRecordStage FAILED
    molvStage=
  fi
  [ -n "$molvStagesOwner" ] || return 0
  {
    echo
    echo "stage                   seconds"
    awk '{ printf "%-22s %8s%s\n", $1, $2, ($3 == "ok" ? "" : "  " $3); total += $2 }
         END { printf "%-22s %8.1f\n", "total", total }' "$MOLV_STAGE_LOG"
    echo "($(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg))"
  } >&2
  rm -f "$MOLV_STAGE_LOG"
}

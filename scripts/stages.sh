# Sourced by the test scripts: `stage NAME COMMAND...` runs one stage and records its time, and the
# outermost script prints every stage's time when it ends, also when a stage fails.
# MOLV_STAGE_LOG names the record, so that a script the run calls adds its stages to the same table.
# Besides the wall-clock time, each stage records the processor time of the processes it waited for,
# and the table ends with what the run would take on two cores: each stage at least its own time
# and at least half its processor time. A test stage (`stageTests NAME ctest ...`) also records its
# longest test and the sum of its tests' times: on two cores it takes at least the longest, and at
# least a quarter of the sum, since tests that wait rather than compute still hold one of the four
# job slots that the test command gives two cores.

if [ -z "${MOLV_STAGE_LOG:-}" ]; then
  MOLV_STAGE_LOG=$(mktemp)
  export MOLV_STAGE_LOG
  molvStagesOwner=1
else
  molvStagesOwner=
fi
molvStage=
molvStageStart=
molvStageCPU=

# Sets molvCPU to the user and system seconds of every child this shell has waited for (`times`
# must run in this shell, not in a command substitution's).
molvReadCPU() {
  times >"$MOLV_STAGE_LOG.cpu"
  molvCPU=$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%.1f", total }' "$MOLV_STAGE_LOG.cpu")
}

molvRecordStage() {
  molvReadCPU
  local longest=0 sum=0
  if [ -s "$MOLV_STAGE_LOG.tests" ]; then
    read -r longest sum < <(awk '/ Test +#[0-9]+: .* sec$/ {
        t = $(NF - 1); s += t; if (t > m) m = t }
      END { printf "%.1f %.1f\n", m, s }' "$MOLV_STAGE_LOG.tests")
    rm -f "$MOLV_STAGE_LOG.tests"
  fi
  awk -v name="$molvStage" -v from="$molvStageStart" -v to="$EPOCHREALTIME" -v how="$1" \
    -v cpu0="$molvStageCPU" -v cpu1="$molvCPU" -v longest="$longest" -v sum="$sum" \
    'BEGIN { printf "%s %.1f %.1f %s %s %s\n", name, to - from, cpu1 - cpu0, how, longest, sum }' \
    >>"$MOLV_STAGE_LOG"
}

stage() {
  local name=$1
  shift
  molvStage=$name
  molvStageStart=$EPOCHREALTIME
  molvReadCPU
  molvStageCPU=$molvCPU
  "$@"
  molvRecordStage ok
  molvStage=
}

# `stageTests NAME ctest ARGS...`: a stage that runs CTest, whose report gives each test's time.
stageTests() {
  local name=$1
  shift
  stage "$name" molvRunTests "$@"
}

molvRunTests() {
  "$@" | tee "$MOLV_STAGE_LOG.tests"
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
    echo "stage                   seconds  cpu-seconds  longest test  sum of tests"
    awk 'function max(a, b) { return a > b ? a : b }
         { extra = $6 > 0 ? sprintf(" %13s %13s", $5, $6) : ""
           printf "%-22s %8s %12s%s%s\n", $1, $2, $3, extra, ($4 == "ok" ? "" : "  " $4)
           total += $2; cpu += $3; two += max(max($2, $3 / 2), max($5, $6 / 4)) }
         END { printf "%-22s %8.1f %12.1f\n", "total", total, cpu
               printf "on 2 cores at least %.0f seconds\n", two }' "$MOLV_STAGE_LOG"
    echo "($(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg))"
  } >&2
  rm -f "$MOLV_STAGE_LOG" "$MOLV_STAGE_LOG.cpu"
}

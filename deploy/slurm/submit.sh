#!/usr/bin/env bash
# Submits a fleetload fleet of N shards as one Slurm job array, and a job that merges the
# shards' summaries when every task has ended. Usage:
#   deploy/slurm/submit.sh N [sbatch options for the array, e.g. --time=120 --partition=P]
# Run it in the folder that is to hold the output files; prints the array's job id. The
# merged summary is fleetload-JOB.summary.json, the run's page fleetload-JOB.report.html.
# The merge job runs this checkout's scripts/merge-summaries and scripts/report
# (MERGE_SUMMARIES and FLEET_REPORT override them), so the checkout must be on a file
# system the nodes share.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# >= 1)) && [[ $1 =~ ^[1-9][0-9]*$ ]] || {
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
count=$1
shift
export MERGE_SUMMARIES=${MERGE_SUMMARIES:-$here/../../scripts/merge-summaries}
export FLEET_REPORT=${FLEET_REPORT:-$here/../../scripts/report}
job=$(sbatch --parsable --array=0-$((count - 1)) "$@" "$here/fleetload.sbatch")
job=${job%%;*}
# After every task, however it ended (the time limit ends them all).
sbatch --parsable --dependency=afterany:"$job" --output="fleetload-$job.merge.log" \
  "$here/merge.sbatch" "$job" >/dev/null
echo "$job"

#!/usr/bin/env bash
# Merges the summaries of a fleetload job array once all its tasks have ended; submitted by
# submit.sh with a dependency on the array. Usage: sbatch merge.sbatch ARRAY_JOB_ID
# Writes fleetload-ARRAY_JOB_ID.summary.json in the submission folder.
#
#   MERGE_SUMMARIES  the merger (submit.sh sets it: scripts/merge-summaries of its checkout)
#
#SBATCH --job-name=fleetload-merge
#SBATCH --ntasks=1
#SBATCH --time=5
set -euo pipefail
job=${1:?the array job id}
shopt -s nullglob
files=(fleetload-"$job"_*.summary.json)
if ((${#files[@]} == 0)); then
  echo "merge.sbatch: no summaries of job $job" >&2
  exit 0
fi
"${MERGE_SUMMARIES:-merge-summaries}" -o "fleetload-$job.summary.json.part" "${files[@]}"
mv "fleetload-$job.summary.json.part" "fleetload-$job.summary.json"
echo "merge.sbatch: ${#files[@]} summaries merged into fleetload-$job.summary.json"
stats=(fleetload-"$job"_*.stats.jsonl)
if ((${#stats[@]})); then
  if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    "${FLEET_REPORT:-report}" -o "fleetload-$job.report.html" "${stats[@]}" \
      "fleetload-$job.summary.json"
    echo "merge.sbatch: the run's page is fleetload-$job.report.html"
  else
    echo "merge.sbatch: no report page: it needs Debian's python3-matplotlib" >&2
  fi
fi

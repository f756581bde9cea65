#!/usr/bin/env bash
# One shard of a fleetload fleet per task of a Slurm job array. Submit it with
# deploy/slurm/submit.sh N (which also merges the summaries at the end), or by hand:
#
#   sbatch --array=0-$((N-1)) --time=MINUTES deploy/slurm/fleetload.sbatch
#
# Task i of an array of N takes the records whose position in the credentials file modulo
# N is i (fleetload reads SLURM_ARRAY_TASK_COUNT and SLURM_ARRAY_TASK_ID; the array must
# be numbered from 0). The tool never ends by itself: each task runs until the job's time
# limit, when Slurm sends SIGTERM. The submitting shell's environment reaches every task
# (CREDENTIALS_FILE_LOCATION and the other settings; the file must be readable on every
# node). Output, in the submission folder: fleetload-JOB_TASK.out (traffic log),
# fleetload-JOB_TASK.err (program log), fleetload-JOB_TASK.stats.jsonl (statistics over
# time) and fleetload-JOB_TASK.summary.json.
#
#   FLEETLOAD  the fleetload binary (default: fleetload on PATH)
#
#SBATCH --job-name=fleetload
#SBATCH --output=fleetload-%A_%a.out
#SBATCH --error=fleetload-%A_%a.err
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --time=60
set -euo pipefail

if [[ -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
  echo "fleetload.sbatch: submit as a job array (sbatch --array=0-N-1)" >&2
  exit 2
fi
# Every session holds one open file: take all that the node's hard limit allows.
ulimit -n "$(ulimit -Hn)"
export SUMMARY_FILE=fleetload-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.summary.json
export STATS_FILE=fleetload-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.stats.jsonl
exec "${FLEETLOAD:-fleetload}"

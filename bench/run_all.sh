#!/usr/bin/env bash
# Every figure of docs/performance.md: installs what is missing, builds build/, runs the core
# benchmarks, the end-to-end and line benchmarks, the cost at rest, and draws the plot.
# Results go to bench/results/ (the plot to docs/throughput.svg). About ten minutes.
# Usage: bench/run_all.sh [REPEATS] [IDLE_SECONDS]     (defaults 3 and 60)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
corvid_install_missing xvfb xauth python3
repeats=${1:-3}
idle=${2:-60}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(corvid_jobs)" >/dev/null
out=bench/results
mkdir -p "$out"

{
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -sr)"
    grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'
    echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/machine.txt"

build/bin/corvid_bench --benchmark_min_time=0.5 --benchmark_repetitions="$repeats" \
    --benchmark_report_aggregates_only=true 2>&1 | tee "$out/core.txt"
build/bin/corvid_line_bench --repeats "$repeats" --csv "$out/line.csv" | tee "$out/line.md"
build/bin/corvid_line_bench --repeats "$repeats" --only adapter | tee "$out/adapter.md"
bench/idle_cost.sh "$idle" | tee "$out/idle.md"
python3 bench/plot_throughput.py "$out/line.csv" docs/throughput.svg
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/machine.txt"
echo "bench/run_all.sh: results in $out/, plot in docs/throughput.svg"

#!/usr/bin/env bash
# Whole-process benchmark of the module: wall time from start to exit (hyperfine, against
# /bin/true as the floor of starting any process) and peak resident memory (/usr/bin/time -v).
# The run reads a configuration file with printing-method 0 and ends at the printer stage
# (exit status 253), since no print server is reachable. Build the default preset first.
# Targets: start to exit under 5 ms, peak RSS under 4 MB.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODULE="${QUILLET_MODULE:-$ROOT/build/bin/QuilletModule}"
TARGET_MS=5
TARGET_RSS_KB=4096
RUNS=50
WARMUP=5

for tool in hyperfine /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "module_process.sh: '$tool' is missing (packages hyperfine and time)" >&2
    exit 1
  fi
done
if [[ ! -x "$MODULE" ]]; then
  echo "module_process.sh: no module at $MODULE; build it with: cmake --preset default &&" \
    "cmake --build --preset default" >&2
  exit 1
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillet-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# No print server: the printer lookup fails fast and the same way on every machine. The missing
# printer makes the module start its installer (directly when run as root): every path that
# installer writes to is a private one, so the machine's CUPS folders are never touched.
export CUPS_SERVER=/nonexistent/sock
export CUPS_SERVERBIN="$WORK/cups-serverbin" QUILLET_CUPS_TYPES_DIR="$WORK/cups-mime" \
  QUILLET_LIBDIR="$WORK/lib" \
  QUILLET_SPOOL_DIR="$WORK/spool"
CONFIG="$WORK/bench.json"
cat >"$CONFIG" <<JSON
{
  "printing-method": 0,
  "printer-name": "Quillet Bench Printer",
  "output-file": "$WORK/out.pdf"
}
JSON

# Quotes one word for hyperfine's own command splitting (it runs commands without a shell).
quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}
# A copy of the module, with no installer beside it: the run measures the module's own start and
# printer lookup, not a first run's installation (a failing one takes tens of milliseconds in
# the installer's process), and ends at the printer stage all the same.
cp "$MODULE" "$WORK/QuilletModule"
MODULE="$WORK/QuilletModule"
MODULE_CMD="$(quote "$MODULE") $(quote "--config-file=$CONFIG")"

# The figures only mean something if the run ends where it is expected to.
status=0
"$MODULE" --config-file="$CONFIG" >"$WORK/module.out" 2>&1 || status=$?
if ((status != 253)); then
  cat "$WORK/module.out" >&2
  echo "module_process.sh: expected exit status 253 (printer stage), got $status" >&2
  exit 1
fi

hyperfine -N -w "$WARMUP" -m "$RUNS" -i --style basic --export-csv "$WORK/times.csv" \
  -n QuilletModule "$MODULE_CMD" -n /bin/true /bin/true

# Prints the peak resident set size in kB of one run of the given command.
peak_rss_kb() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || true
  awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt"
}
module_rss="$(peak_rss_kb "$MODULE" --config-file="$CONFIG")"
true_rss="$(peak_rss_kb /bin/true)"

# Mean times in ms from hyperfine's CSV (command,mean,stddev,median,user,system,min,max; seconds).
mean_ms() {
  awk -F, -v name="$1" '$1 == name {printf "%.2f", $2 * 1000}' "$WORK/times.csv"
}
min_ms() {
  awk -F, -v name="$1" '$1 == name {printf "%.2f", $7 * 1000}' "$WORK/times.csv"
}
module_ms="$(mean_ms QuilletModule)"
true_ms="$(mean_ms /bin/true)"

# Prints "ok" when the first number is below the second, else "OVER".
verdict() {
  awk -v v="$1" -v t="$2" 'BEGIN {print (v < t) ? "ok" : "OVER"}'
}

echo
printf '%-16s %12s %12s %14s\n' "" "mean (ms)" "min (ms)" "peak RSS (kB)"
printf '%-16s %12s %12s %14s\n' "QuilletModule" "$module_ms" "$(min_ms QuilletModule)" "$module_rss"
printf '%-16s %12s %12s %14s\n' "/bin/true" "$true_ms" "$(min_ms /bin/true)" "$true_rss"
echo
printf "start to exit: %s ms (target < %s ms): %s\n" "$module_ms" "$TARGET_MS" \
  "$(verdict "$module_ms" "$TARGET_MS")"
printf "peak RSS:      %s kB (target < %s kB): %s\n" "$module_rss" "$TARGET_RSS_KB" \
  "$(verdict "$module_rss" "$TARGET_RSS_KB")"

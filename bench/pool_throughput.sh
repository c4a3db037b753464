#!/usr/bin/env bash
# Conversions side by side through the printer's pool, against their floor in the same run
# (hyperfine): 16 one-page texts converted by one `quillet-convert -j 16` against one such text
# converted alone, both through "Corvane PDF Printer" with its pool (one member queue per
# processor) and, for comparison, through "Quillet One Queue", the same printer installed
# without a pool (QUILLET_POOL_MEMBERS=0), on one private print server at the log level of an
# installed one. vs linear = 16 conversions' rate over 16 times the rate of one alone, that is
# the median time of one alone over the median time of the 16. Then every PDF of a -j 16 run
# through the pool is read back with pdftotext: each must hold its own document's text alone.
# Target: at least 0.5 of linear through the pool, none misrouted; exits 1 when missed. The
# commands run in rounds of alternating order and medians decide (the machine is shared).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bin"
CONVERT="${QUILLET_CONVERT:-$BIN/quillet-convert}"
ROUNDS=4
RUNS=10 # per round and command
AT_ONCE=16

for tool in hyperfine pdftotext python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "pool_throughput.sh: '$tool' is missing (packages hyperfine, poppler-utils, python3)" >&2
    exit 1
  fi
done
for program in "$CONVERT" "$BIN/PDFConverter/install" "$BIN/with_installed_printer"; do
  if [[ ! -x "$program" ]]; then
    echo "pool_throughput.sh: no $program; build it with: cmake --preset default &&" \
      "cmake --build --preset default" >&2
    exit 1
  fi
done

# Inside a private print server with the printer installed (the helper runs this script again).
if [[ -z "${QUILLET_BENCH_FILES:-}" ]]; then
  QUILLET_BENCH_LOG_LEVEL=warn exec "$BIN/with_installed_printer" "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
WORK="$QUILLET_BENCH_FILES"
QUILLET_POOL_MEMBERS=0 "$BIN/PDFConverter/install" /s "Quillet One Queue" >"$WORK/install.out" 2>&1 ||
  { cat "$WORK/install.out" >&2; echo "pool_throughput.sh: the second printer failed" >&2; exit 1; }

# Quotes one word for hyperfine's own command splitting (it runs commands without a shell).
quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

mkdir -p "$WORK/in" "$WORK/out"
inputs=()
for ((i = 1; i <= AT_ONCE; i++)); do
  printf 'Document number %d of the pool run.\n' "$i" >"$WORK/in/doc$i.txt"
  inputs+=("$(quote "$WORK/in/doc$i.txt")")
done
# One conversion alone, and sixteen at once, through a printer ($1).
alone() {
  echo "$(quote "$CONVERT") -q --method batch --printer $(quote "$1")" \
    "-o $(quote "$WORK/out/")" "$(quote "$WORK/in/doc1.txt")"
}
at_once() {
  echo "$(quote "$CONVERT") -q -j $AT_ONCE --method batch --printer $(quote "$1")" \
    "-o $(quote "$WORK/out/") ${inputs[*]}"
}
names=("pool: 1 alone" "pool: $AT_ONCE at once" "one queue: 1 alone" "one queue: $AT_ONCE at once")
commands=("$(alone "Corvane PDF Printer")" "$(at_once "Corvane PDF Printer")"
  "$(alone "Quillet One Queue")" "$(at_once "Quillet One Queue")")

: >"$WORK/times"
for ((round = 0; round < ROUNDS; round++)); do
  arguments=()
  for ((c = 0; c < ${#names[@]}; c++)); do
    k=$((round % 2 == 0 ? c : ${#names[@]} - 1 - c))
    arguments+=(-n "${names[k]}" "${commands[k]}")
  done
  hyperfine -N -w 2 -r "$RUNS" --style none --export-json "$WORK/round.json" "${arguments[@]}" \
    >/dev/null 2>"$WORK/hyperfine.err" || { cat "$WORK/hyperfine.err" >&2; exit 1; }
  python3 -c '
import json, sys
for result in json.load(open(sys.argv[1]))["results"]:
    for t in result["times"]:
        print(result["command"] + "\t" + repr(t))' "$WORK/round.json" >>"$WORK/times"
done

# The median in ms of one command's runs.
median_ms() {
  python3 -c '
import statistics, sys
times = [float(l.split("\t")[1]) for l in open(sys.argv[1]) if l.split("\t")[0] == sys.argv[2]]
print("%.1f" % (1000 * statistics.median(times)))' "$WORK/times" "$1"
}
echo
for name in "${names[@]}"; do
  printf '%-24s median %8s ms\n' "$name" "$(median_ms "$name")"
done
vs_linear() {
  awk -v one="$(median_ms "$1: 1 alone")" -v many="$(median_ms "$1: $AT_ONCE at once")" \
    'BEGIN {printf "%.2f", one / many}'
}
pooled="$(vs_linear pool)"
single="$(vs_linear "one queue")"

# Every PDF of one more run through the pool, read back.
rm -f "$WORK"/out/*.pdf
"$CONVERT" -q -j "$AT_ONCE" --method batch -o "$WORK/out/" "$WORK"/in/doc*.txt
misrouted=0
for ((i = 1; i <= AT_ONCE; i++)); do
  text="$(pdftotext "$WORK/out/doc$i.pdf" - 2>/dev/null || true)"
  if [[ "$(grep -c 'Document number' <<<"$text")" != 1 ]] ||
    ! grep -q "Document number $i of the pool run" <<<"$text"; then
    misrouted=$((misrouted + 1))
  fi
done

echo
printf '%d at once against %d times one alone, vs linear: %s with the pool, %s in one queue\n' \
  "$AT_ONCE" "$AT_ONCE" "$pooled" "$single"
printf 'misrouted PDFs: %d of %d\n' "$misrouted" "$AT_ONCE"
verdict="$(awk -v v="$pooled" 'BEGIN {print (v >= 0.5) ? "ok" : "UNDER"}')"
printf 'target: at least 0.50 of linear with the pool, none misrouted: %s\n' \
  "$([[ "$verdict" == ok && "$misrouted" == 0 ]] && echo ok || echo MISSED)"
[[ "$verdict" == ok && "$misrouted" == 0 ]]

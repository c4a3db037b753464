#!/usr/bin/env bash
# What quillet-convert adds to a conversion, against its floors in the same run (hyperfine):
#
#   1. a 1-page text converted by `quillet-convert --method batch` against the module alone
#      (`QuilletModule --config-file=...` with the same settings), both through the same private
#      print server with the PDF printer installed by the real installer. Target: at most 1.05x.
#   2. the tool with the tests' stand-in module (a run that publishes ReadyToPrint, one page and
#      Done, and writes a small PDF) against the stand-in started directly. The difference less
#      `quillet-convert --version` (the tool's program start and exit alone) is the tool's own
#      work: region, module start, progress and record reading, output checks. Target: under 1 ms.
#
# Also shown: /bin/true, the floor of starting any process, and GNU time (/usr/bin/time) in the
# tool's place, a plain program that starts the same command and waits for it: what any program
# in between costs on this machine, measured the same two ways (not a target; it follows the
# machine's load). The commands run in rounds of alternating order (below); medians decide (the
# machine is shared; a mean follows every stray pause). Exits 1 when a target is missed. Build the
# default preset first; QUILLET_CONVERT=PATH measures another build of the tool.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/bin"
CONVERT="${QUILLET_CONVERT:-$BIN/quillet-convert}"
MODULE="$BIN/QuilletModule"
STANDIN="$BIN/quillet_standin_module"
REAL_RUNS=8    # per round, 6 rounds
STANDIN_RUNS=25  # per round, 6 rounds
WARMUP=2       # per round

for tool in hyperfine pdftotext /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "convert_overhead.sh: '$tool' is missing (packages hyperfine, poppler-utils and time)" >&2
    exit 1
  fi
done
for program in "$CONVERT" "$MODULE" "$STANDIN" "$BIN/with_installed_printer"; do
  if [[ ! -x "$program" ]]; then
    echo "convert_overhead.sh: no $program; build it with: cmake --preset default &&" \
      "cmake --build --preset default" >&2
    exit 1
  fi
done

# The measurements run inside a private print server with the printer installed; the helper
# starts it, runs this script again with its environment, and removes it all afterwards.
if [[ -z "${QUILLET_BENCH_FILES:-}" ]]; then
  exec "$BIN/with_installed_printer" "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
WORK="$QUILLET_BENCH_FILES"

# Quotes one word for hyperfine's own command splitting (it runs commands without a shell).
quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}

# The real conversion: one page of text, method batch (1), the default printer.
printf 'One page of text, converted to PDF.\n' >"$WORK/doc.txt"
cat >"$WORK/module.json" <<JSON
{"printing-method": 1, "input-file": "$WORK/doc.txt", "output-file": "$WORK/module.pdf"}
JSON
MODULE_CMD="$(quote "$MODULE") $(quote "--config-file=$WORK/module.json")"
TOOL_CMD="$(quote "$CONVERT") $(quote "--module=$MODULE") --method batch $(quote "$WORK/doc.txt")"
TOOL_CMD+=" -o $(quote "$WORK/tool.pdf")"

# The stand-in's run, from the script in its input file.
printf 'status:ReadyToPrint;pages:1:1;pdf;status:Done:1:1' >"$WORK/standin.txt"
cat >"$WORK/standin.json" <<JSON
{"printing-method": 1, "input-file": "$WORK/standin.txt", "output-file": "$WORK/standin.pdf"}
JSON
STANDIN_CMD="$(quote "$STANDIN") $(quote "--config-file=$WORK/standin.json")"
TOOL_STANDIN_CMD="$(quote "$CONVERT") $(quote "--module=$STANDIN") --method batch"
TOOL_STANDIN_CMD+=" $(quote "$WORK/standin.txt") -o $(quote "$WORK/tool-standin.pdf")"
# The plain program in between: GNU time, its report thrown away.
PARENT="/usr/bin/time -q -o /dev/null"

# The figures only mean something if every run converts.
"$MODULE" --config-file="$WORK/module.json" >"$WORK/check.out" 2>&1 ||
  { cat "$WORK/check.out" >&2; echo "convert_overhead.sh: the module alone failed" >&2; exit 1; }
"$CONVERT" --module="$MODULE" --method batch "$WORK/doc.txt" -o "$WORK/tool.pdf" 2>"$WORK/check.out" ||
  { cat "$WORK/check.out" >&2; echo "convert_overhead.sh: quillet-convert failed" >&2; exit 1; }
for pdf in module tool; do
  if ! pdftotext "$WORK/$pdf.pdf" - | grep -q 'One page of text'; then
    echo "convert_overhead.sh: $pdf.pdf does not hold the text" >&2
    exit 1
  fi
done
"$CONVERT" --module="$STANDIN" "$WORK/standin.txt" -o "$WORK/tool-standin.pdf" 2>"$WORK/check.out" ||
  { cat "$WORK/check.out" >&2; echo "convert_overhead.sh: the stand-in run failed" >&2; exit 1; }

# Runs hyperfine in rounds over the named commands ("NAME" "COMMAND" pairs), each round in the
# other order, so that drift while the runs go (the print server's job history grows with every
# job) falls on both sides alike; every run's time goes into $WORK/<set>.times as "NAME<TAB>s".
measure() {
  local set="$1" rounds="$2" runs="$3"
  shift 3
  local -a forward=() backward=()
  while (($# > 0)); do
    forward+=(-n "$1" "$2")
    backward=(-n "$1" "$2" "${backward[@]}")
    shift 2
  done
  : >"$WORK/$set.times"
  local round
  for ((round = 0; round < rounds; round++)); do
    local -a order=("${forward[@]}")
    ((round % 2 == 1)) && order=("${backward[@]}")
    hyperfine -N -w "$WARMUP" -r "$runs" --style none --export-json "$WORK/round.json" "${order[@]}" \
      >/dev/null
    python3 -c '
import json, sys
for result in json.load(open(sys.argv[1]))["results"]:
    for t in result["times"]:
        print(result["command"] + "\t" + repr(t))' "$WORK/round.json" >>"$WORK/$set.times"
  done
}
measure real 6 "$REAL_RUNS" module "$MODULE_CMD" quillet-convert "$TOOL_CMD" time+module \
  "$PARENT $MODULE_CMD"
measure standin 6 "$STANDIN_RUNS" stand-in "$STANDIN_CMD" quillet-convert+stand-in \
  "$TOOL_STANDIN_CMD" "quillet-convert --version" "$(quote "$CONVERT") --version" \
  time+stand-in "$PARENT $STANDIN_CMD" "time --version" "/usr/bin/time --version" \
  /bin/true /bin/true

# The mean or median ("mean"/"median") in ms of one command's runs.
column_ms() {
  python3 -c '
import statistics, sys
times = [float(line.split("\t")[1]) for line in open(sys.argv[1]) if line.split("\t")[0] == sys.argv[2]]
print("%.2f" % (1000 * getattr(statistics, sys.argv[3])(times)))' "$WORK/$1.times" "$2" "$3"
}

echo
printf '%-28s %10s %12s %6s\n' "" "mean (ms)" "median (ms)" "runs"
for row in "real module" "real quillet-convert" "real time+module" "standin stand-in" \
  "standin quillet-convert+stand-in" "standin quillet-convert --version" \
  "standin time+stand-in" "standin time --version" "standin /bin/true"; do
  file="${row%% *}"
  name="${row#* }"
  printf '%-28s %10s %12s %6s\n' "$name" "$(column_ms "$file" "$name" mean)" \
    "$(column_ms "$file" "$name" median)" "$(grep -c "^$name	" "$WORK/$file.times")"
done

module_ms="$(column_ms real module median)"
tool_ms="$(column_ms real quillet-convert median)"
standin_ms="$(column_ms standin stand-in median)"
tool_standin_ms="$(column_ms standin quillet-convert+stand-in median)"
version_ms="$(column_ms standin "quillet-convert --version" median)"
ratio="$(awk -v a="$tool_ms" -v b="$module_ms" 'BEGIN {printf "%.3f", a / b}')"
difference="$(awk -v a="$tool_standin_ms" -v b="$standin_ms" 'BEGIN {printf "%.2f", a - b}')"
added="$(awk -v d="$difference" -v v="$version_ms" 'BEGIN {printf "%.2f", d - v}')"
# The same two figures for GNU time in the tool's place.
parent_ratio="$(awk -v a="$(column_ms real time+module median)" -v b="$module_ms" \
  'BEGIN {printf "%.3f", a / b}')"
parent_added="$(awk -v a="$(column_ms standin time+stand-in median)" -v b="$standin_ms" \
  -v v="$(column_ms standin "time --version" median)" 'BEGIN {printf "%.2f", a - b - v}')"
# Prints "ok" when the first number is at most the second, else "OVER".
verdict() {
  awk -v v="$1" -v t="$2" 'BEGIN {print (v <= t) ? "ok" : "OVER"}'
}
ratio_verdict="$(verdict "$ratio" 1.05)"
added_verdict="$(verdict "$added" 0.999)"
echo
printf 'quillet-convert / module alone, 1-page text: %sx (target <= 1.05x): %s\n' "$ratio" \
  "$ratio_verdict"
printf 'tool with the stand-in - stand-in alone:      %s ms, of which the program start %s ms\n' \
  "$difference" "$version_ms"
printf "the tool's own work per conversion:          %s ms (target < 1 ms): %s\n" "$added" \
  "$added_verdict"
printf 'GNU time in its place, the same two ways:     %sx, %s ms (a plain program in between)\n' \
  "$parent_ratio" "$parent_added"
[[ "$ratio_verdict" == ok && "$added_verdict" == ok ]]

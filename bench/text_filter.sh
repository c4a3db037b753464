#!/usr/bin/env bash
# Whole-process benchmark of the PDF printer's text filter against CUPS's own text filter, run
# directly (no print server) in the same run with the same PPD environment, on a 1-page and a
# 50-page text, with /bin/true as the floor of starting any process; and the filter's peak
# resident memory on 50 and 500 pages (it must not grow with the document). Beside them, the
# floor under any filter built on the same libraries (build/bin/text_filter_floor): a program
# that only loads them, one that also reads the PPD and starts fontconfig, one that typesets
# the text as plainly as Pango and Cairo allow, and one that draws each line's glyphs with Cairo
# without a layout, as the filter draws lines of printable ASCII.
# Build the default preset first.
# Target: ours at most 1.5 times as slow as CUPS's texttopdf on each text.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OURS="${QUILLET_TEXT_FILTER:-$ROOT/build/bin/PDFConverter/quillet-texttopdf}"
THEIRS="${CUPS_TEXTTOPDF:-/usr/lib/cups/filter/texttopdf}"
FLOOR="${QUILLET_TEXT_FILTER_FLOOR:-$ROOT/build/bin/text_filter_floor}"
PPD_FILE="$ROOT/printer/ppd/corvane-pdf.ppd.in"
TARGET_RATIO=1.5
RUNS=30
WARMUP=3

for tool in hyperfine /usr/bin/time python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "text_filter.sh: '$tool' is missing (packages hyperfine, time, python3)" >&2
    exit 1
  fi
done
for program in "$OURS" "$THEIRS" "$FLOOR"; do
  if [[ ! -x "$program" ]]; then
    echo "text_filter.sh: no filter at $program (build the default preset; CUPS's comes" \
      "with cups-filters)" >&2
    exit 1
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillet-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# Lines that never wrap: about 59 of them fill one of our Letter pages.
python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
line = "{:5d}  The quick brown fox jumps over the lazy dog; pack my box with five."
for name, pages in (("one", 1), ("fifty", 50), ("five-hundred", 500)):
    with open(f"{work}/{name}.txt", "w") as out:
        out.write("".join(line.format(i) + "\n" for i in range(59 * pages)))
PY

# CUPS gives every filter the queue's PPD and the document's type.
export PPD="$PPD_FILE" CONTENT_TYPE=text/plain

# Quotes one word for hyperfine's own command splitting (it runs commands without a shell).
quote() {
  printf "'%s'" "${1//\'/\'\\\'\'}"
}
filter_cmd() {
  printf '%s 1 bench bench 1 %s %s' "$(quote "$1")" "''" "$(quote "$2")"
}

for text in one fifty; do
  "$OURS" 1 bench bench 1 '' "$WORK/$text.txt" >"$WORK/$text-ours.pdf" 2>/dev/null
  echo "== $text: ours $(pdfinfo "$WORK/$text-ours.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')" \
    "page(s)"
  hyperfine -N -w "$WARMUP" -m "$RUNS" --style basic --export-json "$WORK/$text.json" \
    -n quillet-texttopdf "$(filter_cmd "$OURS" "$WORK/$text.txt")" \
    -n cups-texttopdf "$(filter_cmd "$THEIRS" "$WORK/$text.txt")" \
    -n floor-load "$(quote "$FLOOR") load" \
    -n floor-start "$(quote "$FLOOR") start" \
    -n floor-typeset "$(quote "$FLOOR") typeset $(quote "$WORK/$text.txt")" \
    -n floor-glyphs "$(quote "$FLOOR") glyphs $(quote "$WORK/$text.txt")" \
    -n /bin/true /bin/true
  for mode in typeset glyphs; do
    QUILLET_FLOOR_PHASES=1 "$FLOOR" "$mode" "$WORK/$text.txt" 2>&1 >/dev/null |
      sed "s/^/floor $mode /"
  done
done

# Prints the peak resident set size in kB of one run of the filter on a text.
peak_rss() {
  /usr/bin/time -f '%M' "$OURS" 1 bench bench 1 '' "$1" 2>&1 >/dev/null | tail -n 1
}
echo "== peak RSS: 50 pages $(peak_rss "$WORK/fifty.txt") kB," \
  "500 pages $(peak_rss "$WORK/five-hundred.txt") kB"

python3 - "$WORK" "$TARGET_RATIO" <<'PY'
import json, sys
work, target = sys.argv[1], float(sys.argv[2])
failed = False
for text in ("one", "fifty"):
    results = {r["command"]: r["mean"] for r in json.load(open(f"{work}/{text}.json"))["results"]}
    ratio = results["quillet-texttopdf"] / results["cups-texttopdf"]
    verdict = "ok" if ratio <= target else "OVER TARGET"
    failed |= ratio > target
    print(f"{text:>5}: ours {results['quillet-texttopdf'] * 1000:.1f} ms, "
          f"CUPS's {results['cups-texttopdf'] * 1000:.1f} ms, ratio {ratio:.2f} "
          f"(target {target}): {verdict}; floor: loading "
          f"{results['floor-load'] / results['cups-texttopdf']:.2f}, with fontconfig started "
          f"{results['floor-start'] / results['cups-texttopdf']:.2f}, plain typesetting "
          f"{results['floor-typeset'] / results['cups-texttopdf']:.2f}, glyphs without layout "
          f"{results['floor-glyphs'] / results['cups-texttopdf']:.2f} times CUPS's")
sys.exit(1 if failed else 0)
PY

#!/usr/bin/env bash
# Office documents through the warm office pool (quillet-office-pool) against the cold path
# (a suite started for each document, with a profile kept between runs, as the printer's office
# step does without a pool) and a suite started with a fresh profile each time, in one run, on
# documents the script makes with the suite itself: a 1-page .odt, .docx, .xlsx and a 50-page
# .odt. Prints the median of each. QUILLET_OFFICE_POOL=PATH measures another build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pool_program=${QUILLET_OFFICE_POOL:-$root/build/bin/quillet-office-pool}
work=$(mktemp -d)
pool_pid=
cleanup() {
  [[ -n "$pool_pid" ]] && kill "$pool_pid" 2>/dev/null && wait "$pool_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
soffice=$(command -v soffice)

make_document() {  # source target-format
  "$soffice" -env:UserInstallation="file://$work/maker" --headless --convert-to "$2" \
    --outdir "$work/docs" "$1" >/dev/null 2>&1
}
mkdir -p "$work/docs" "$work/src" "$work/runtime"
chmod 700 "$work/runtime"
printf '<html><body><h1>One page</h1><p>Text with a <a href="https://example.org">link</a>.</p></body></html>' >"$work/src/one.html"
{ printf '<html><body>'; for i in $(seq 1 50); do
    printf '<h1 style="page-break-before: always">Page %d</h1><p>%s</p>' "$i" "$(printf 'Words on the page. %.0s' $(seq 1 40))"
  done; printf '</body></html>'; } >"$work/src/fifty.html"
printf 'a,b,c\n1,2,3\n4,5,6\n' >"$work/src/one.csv"
make_document "$work/src/one.html" odt
make_document "$work/src/one.html" "docx:MS Word 2007 XML"
make_document "$work/src/one.csv" xlsx
make_document "$work/src/fifty.html" odt
documents=("$work/docs/one.odt" "$work/docs/one.docx" "$work/docs/one.xlsx" "$work/docs/fifty.odt")

XDG_RUNTIME_DIR=$work/runtime "$pool_program" --instances 1 &
pool_pid=$!
socket=$work/runtime/quillet/office-pool.sock
for _ in $(seq 1 100); do [[ -S "$socket" ]] && break; sleep 0.05; done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s%N; }
pool_once() {  # input output
  python3 - "$socket" "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(b"convert\0" + sys.argv[2].encode() + b"\0" + sys.argv[3].encode() + b"\0\0")
answer = b""
while chunk := s.recv(4096): answer += chunk
sys.exit(0 if answer == b"ok\0" else 1)
PY
}
time_ms() {  # runs "$@" and prints its milliseconds
  local start end; start=$(now); "$@" >/dev/null 2>&1; end=$(now)
  echo $(( (end - start) / 1000000 ))
}
cold_kept() { "$soffice" -env:UserInstallation="file://$work/kept" --headless --norestore \
  --nolockcheck --convert-to pdf --outdir "$work/cold" "$1"; }
cold_fresh() { rm -rf "$work/fresh"; "$soffice" -env:UserInstallation="file://$work/fresh" \
  --headless --convert-to pdf --outdir "$work/cold" "$1"; }

pool_once "${documents[0]}" "$work/warmup.pdf"  # the instance's start is not a document's
cold_kept "${documents[0]}" >/dev/null 2>&1      # the kept profile, made once
printf '%-12s %10s %14s %15s %8s\n' document "pool ms" "cold kept ms" "cold fresh ms" ratio
for doc in "${documents[@]}"; do
  warm=$(for i in $(seq 1 10); do time_ms pool_once "$doc" "$work/w$i.pdf"; done | median)
  kept=$(for i in $(seq 1 3); do time_ms cold_kept "$doc"; done | median)
  fresh=$(for i in $(seq 1 3); do time_ms cold_fresh "$doc"; done | median)
  printf '%-12s %10s %14s %15s %8s\n' "$(basename "$doc")" "$warm" "$kept" "$fresh" \
    "$(awk -v w="$warm" -v k="$kept" 'BEGIN {printf "%.3f", w / k}')"
done

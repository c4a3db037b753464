#!/usr/bin/env bash
# Whole-process benchmark of the PDF printer's picture filter against img2pdf, the floor for
# putting a JPEG into a PDF without touching its bytes, in the same run: the PDF's size and the
# time for photo-like JPEGs of 0.3, 3 and 12 megapixels (written by Pillow, which img2pdf
# brings), and for a 1-megapixel PNG. Build the default preset first.
# Target: each JPEG's PDF at most 10 % larger than img2pdf's.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OURS="${QUILLET_IMAGE_FILTER:-$ROOT/build/bin/PDFConverter/quillet-imagetopdf}"
PPD_FILE="$ROOT/printer/ppd/corvane-pdf.ppd.in"
# img2pdf's own Python, which has Pillow beside it.
PYTHON=/usr/bin/python3
TARGET_RATIO=1.10
RUNS=10

for tool in hyperfine img2pdf "$PYTHON"; do
  if ! command -v "$tool" >/dev/null; then
    echo "image_filter.sh: '$tool' is missing (packages hyperfine, img2pdf)" >&2
    exit 1
  fi
done
if [[ ! -x "$OURS" ]]; then
  echo "image_filter.sh: no filter at $OURS (build the default preset)" >&2
  exit 1
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillet-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# Smooth gradients under fine noise, as a camera's photo compresses (quality 90).
"$PYTHON" - "$WORK" <<'PY'
import random, sys
from PIL import Image
random.seed(7)
for name, (w, h) in {"photo-0.3mp": (640, 480), "photo-3mp": (2048, 1536),
                     "photo-12mp": (4000, 3000)}.items():
    im = Image.radial_gradient("L").resize((w, h)).convert("RGB")
    noise = Image.effect_noise((w, h), 24).convert("RGB")
    im = Image.blend(im, noise, 0.3)
    r, g, b = im.split()
    im = Image.merge("RGB", (r, g.rotate(90, expand=False), b.transpose(Image.FLIP_LEFT_RIGHT)))
    im.save(f"{sys.argv[1]}/{name}.jpg", quality=90)
im = Image.linear_gradient("L").resize((1200, 900)).convert("RGB")
im.save(f"{sys.argv[1]}/picture-1mp.png")
PY

status=0
printf '%-16s %12s %12s %12s %8s\n' picture "file bytes" "ours" "img2pdf" ratio
for picture in "$WORK"/photo-0.3mp.jpg "$WORK"/photo-3mp.jpg "$WORK"/photo-12mp.jpg \
  "$WORK"/picture-1mp.png; do
  name="$(basename "$picture")"
  PPD="$PPD_FILE" "$OURS" 1 bench "$name" 1 "" "$picture" >"$WORK/ours.pdf" 2>/dev/null
  img2pdf "$picture" -o "$WORK/img2pdf.pdf"
  ours=$(stat -c %s "$WORK/ours.pdf")
  theirs=$(stat -c %s "$WORK/img2pdf.pdf")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  printf '%-16s %12s %12s %12s %8s\n' "$name" "$(stat -c %s "$picture")" "$ours" "$theirs" "$ratio"
  if [[ "$name" == *.jpg ]] && awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r > t) }'; then
    echo "  over the target of $TARGET_RATIO" >&2
    status=1
  fi
done

echo
for picture in "$WORK"/photo-3mp.jpg "$WORK"/picture-1mp.png; do
  hyperfine --style basic --runs "$RUNS" --warmup 2 \
    -n "ours $(basename "$picture")" \
    "PPD=$PPD_FILE $OURS 1 bench t 1 '' $picture > $WORK/ours.pdf" \
    -n "img2pdf $(basename "$picture")" "img2pdf $picture -o $WORK/img2pdf.pdf"
done
exit "$status"

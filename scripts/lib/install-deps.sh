# shellcheck shell=bash
# Shared by scripts/test and scripts/demo (sourced, not run): the Debian packages the project
# needs, and the one routine that installs whichever of them are missing.

# What the default preset needs to configure and build (module, tests, in-process benchmarks;
# python3 runs the include-rules check). The picture filter reads pictures with gdk-pixbuf and
# librsvg; its tests write their pictures with libjpeg, libpng, libtiff and libwebp. The warm
# office pool drives the office suite through its SDK's component bridge (libreoffice-dev).
QUILLET_BUILD_PACKAGES=(
  build-essential cmake g++ pkg-config python3
  libcups2-dev rapidjson-dev uuid-dev libqpdf-dev zlib1g-dev libcli11-dev libpaper-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpango1.0-dev libcairo2-dev libgdk-pixbuf-2.0-dev librsvg2-dev libmagic-dev
  libjpeg-dev libpng-dev libtiff-dev libwebp-dev
  libreoffice-dev
  librabbitmq-dev
)

# The print system the PDF printer lives in, the tools that read PDFs back, the fonts the text
# filter typesets every script with, gdk-pixbuf's loaders for WebP and SVG that the picture
# filter reads with, the office suite (headless, without its GUI) that prints and converts office
# documents (and HTML when there is no browser), and the browser that prints HTML as a browser
# does: the demo's conversion and the tests' private print servers need them.
QUILLET_PRINT_PACKAGES=(
  cups-daemon cups-client cups-filters poppler-utils ghostscript
  fonts-dejavu-core fonts-noto-core fonts-wqy-microhei fonts-noto-color-emoji
  webp-pixbuf-loader librsvg2-common
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui chromium
)

# What the installation tests and the Debian package need: dpkg-shlibdeps (and `file`) for
# the package's dependencies, dpkg-deb to read it back, groff to check the manual pages,
# bash-completion to run the completion, lintian and hardening-check (devscripts) to check it
# as a distribution does.
# shellcheck disable=SC2034  # used by scripts/test
QUILLET_PACKAGING_PACKAGES=(
  dpkg-dev file groff-base bash-completion lintian devscripts
)

# What the full test run adds: clang and its runtime for the fuzzers, the MinGW-w64 cross
# compiler, its tools and Wine for the Windows build and its tests, the formatter, and the
# whole-process benchmark tools (img2pdf is the picture filter's benchmark's floor), and the
# message broker that quillet-worker's tests start privately.
# shellcheck disable=SC2034  # used by scripts/test
QUILLET_TEST_PACKAGES=(
  "${QUILLET_BUILD_PACKAGES[@]}"
  "${QUILLET_PRINT_PACKAGES[@]}"
  "${QUILLET_PACKAGING_PACKAGES[@]}"
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64
  hyperfine time img2pdf
  rabbitmq-server
)

# Prints, one per line, those of the given packages that dpkg does not list as installed.
quillet_missing_packages() {
  local pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    if [[ "$status" != "installed" ]]; then
      printf '%s\n' "$pkg"
    fi
  done
}

# Installs the missing ones among the given packages. As root it runs `apt-get update` once and
# then one `apt-get install`; as any other user it prints the command to run and fails.
quillet_install_packages() {
  local -a missing
  mapfile -t missing < <(quillet_missing_packages "$@")
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  local install_cmd="apt-get install -y --no-install-recommends ${missing[*]}"
  if [[ "$(id -u)" != "0" ]]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root, then run this script again:" >&2
    echo "  apt-get update && $install_cmd" >&2
    exit 1
  fi
  echo "==> Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
}

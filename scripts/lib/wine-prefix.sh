#!/usr/bin/env bash
# The Wine prefix that the Windows build's tests run in, and the one way every test program is
# started under Wine. Sourced, it defines the functions; run, it takes a command:
#   wine-prefix.sh ensure PREFIX              create the prefix unless it is ready
#   wine-prefix.sh start PREFIX               ensure it, then keep a wineserver running for it
#   wine-prefix.sh stop PREFIX                end that wineserver (and what runs in the prefix)
#   wine-prefix.sh run PREFIX PROGRAM ARGS..  run a Windows program in it, with a time limit
# The prefix is made once (about 10 s): no display (the null graphics driver), no crash dialog
# (a crash would otherwise wait for a click), and no print server to import queues from.

QUILLET_WINE_TIMEOUT="${QUILLET_WINE_TIMEOUT:-300}"

# The 64-bit loader itself: the `wine` wrapper warns on every start when no 32-bit Wine is
# installed.
quillet_wine_loader() {
  if [[ -x /usr/lib/wine/wine64 ]]; then
    echo /usr/lib/wine/wine64
  else
    command -v wine64 || command -v wine
  fi
}

# The wineserver that belongs to that loader.
quillet_wineserver() {
  if [[ -x /usr/lib/wine/wineserver64 ]]; then
    echo /usr/lib/wine/wineserver64
  else
    command -v wineserver
  fi
}

# Sets the environment of every Wine run in PREFIX.
quillet_wine_environment() {
  export WINEPREFIX="$1"
  export WINEARCH=win64
  export WINEDEBUG=-all
  # No Mono or Gecko installer prompts; no X display even when one is around.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  # Wine would import the print server's queues as printers; this address answers nothing.
  export CUPS_SERVER=/proc/quillet-test/cups.sock
}

# Creates PREFIX unless a complete one is there; several callers at once make it only once.
quillet_wine_prefix_ensure() {
  local prefix="$1"
  mkdir -p "$(dirname "$prefix")"
  (
    flock -w 300 9 || { echo "wine-prefix: timed out waiting for $prefix.lock" >&2; exit 1; }
    [[ -f "$prefix/.quillet-ready" ]] && exit 0
    rm -rf "$prefix"
    quillet_wine_environment "$prefix"
    local loader server
    loader="$(quillet_wine_loader)"
    server="$(quillet_wineserver)"
    timeout -k 5 120 "$loader" wineboot -i >/dev/null 2>&1
    timeout -k 5 60 "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
      >/dev/null 2>&1
    timeout -k 5 60 "$loader" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
      /t REG_DWORD /d 0 /f >/dev/null 2>&1
    timeout -k 5 60 "$server" -w
    touch "$prefix/.quillet-ready"
  ) 9>"$prefix.lock"
}

# Keeps a wineserver running for PREFIX (for 10 minutes after its last client at most), so that
# each program does not wait for Wine's services to start and stop again.
quillet_wine_start() {
  quillet_wine_prefix_ensure "$1"
  quillet_wine_environment "$1"
  # (A server already running for the prefix refuses to start a second one: that is fine.)
  "$(quillet_wineserver)" -p600 </dev/null >/dev/null 2>&1 || true
  # Wine's services start with the first program and stay with the server, holding that
  # program's output open: this one's goes nowhere, so no test's output stays open after it.
  timeout -k 5 60 "$(quillet_wine_loader)" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
}

# Ends the wineserver of PREFIX and every program still running in it.
quillet_wine_stop() {
  quillet_wine_environment "$1"
  "$(quillet_wineserver)" -k 2>/dev/null || true
}

# Runs PROGRAM with ARGS in PREFIX, ended after QUILLET_WINE_TIMEOUT seconds.
quillet_wine_run() {
  local prefix="$1"
  shift
  quillet_wine_prefix_ensure "$prefix"
  quillet_wine_environment "$prefix"
  exec timeout -k 10 "$QUILLET_WINE_TIMEOUT" "$(quillet_wine_loader)" "$@"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  command="${1:-}"
  [[ $# -ge 2 ]] || { sed -n '2,7s/^# \{0,1\}//p' "$0" >&2; exit 2; }
  shift
  if [[ "$command" != run ]]; then
    # Wine's services outlive this script: they must not hold the caller's output open (CTest
    # waits for it to close), so everything goes to a log beside the prefix.
    mkdir -p "$(dirname "$1")"
    exec </dev/null >>"$1.log" 2>&1
  fi
  case "$command" in
    ensure) quillet_wine_prefix_ensure "$1" ;;
    start) quillet_wine_start "$1" ;;
    stop) quillet_wine_stop "$1" ;;
    run) quillet_wine_run "$@" ;;
    *) echo "wine-prefix.sh: unknown command '$command'" >&2; exit 2 ;;
  esac
fi

#!/bin/sh
# Runs a Windows exe under Wine, headless and quiet: no crash debugger (a crash must not end
# with status 0), no Mono or Gecko installers, no X display.
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"

#!/usr/bin/env bash
# Regenerates the README's screenshot under Xvfb:
#   tools/screenshot.sh [BUILD-DIR] [OUTPUT.png]
set -euo pipefail
build=${1:-build}
out=${2:-doc/screenshot.png}
cmake --build "$build" --target velmor-shot velmor-sim >/dev/null
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1200x24" \
    "$build/tools/screenshot/velmor-shot" "$build/velmor-sim" "$out" "${SHOT_SIZE:-1502x1000}"
echo "wrote $out"

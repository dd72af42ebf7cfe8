#!/usr/bin/env bash
# Installs what is missing, builds the shell, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quillmoor

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "The Quillmoor shell opens a window and needs a graphical display (DISPLAY or WAYLAND_DISPLAY is not set)." >&2
  echo "On a machine without one, start a virtual display first, e.g.: Xvfb :99 & DISPLAY=:99 bash scripts/run.sh" >&2
  exit 1
fi
exec build/Quillmoor.app/Contents/MacOS/Quillmoor "$@"

#!/usr/bin/env bash
# Builds Tarnwick desktop into build/ and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tarnwick tarnwick-server
echo "Starting tarnwick-server on http://127.0.0.1:8100 (Ctrl+C stops it)"
exec build/tarnwick-server --port 8100

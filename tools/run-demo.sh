#!/usr/bin/env bash
# Starts the simulated controller, opens the tool with the simulator's port preselected,
# and stops the simulator when the tool exits.
set -euo pipefail
build=${1:-build}
coproc SIM { exec "$build/velmor-sim"; }
sim_pid=$SIM_PID
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
read -r port <&"${SIM[0]}"
echo "Simulated controller on $port: press Connect."
"$build/velmor" "$port"

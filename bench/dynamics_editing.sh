#!/usr/bin/env bash
# The companders and editing effects beside the nearest ffmpeg filters, on
# 10 minutes of 44.1 kHz stereo 16-bit (a sine with a level that steps),
# whole runs measured by hand with hyperfine.
# Usage: bench/dynamics_editing.sh [path/to/tarnel] [seconds]   (default build/tarnel, 600)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
seconds=${2:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi \
  -i "aevalsrc=exprs='0.5*sin(2*PI*440*t)*(0.1+0.9*gt(mod(t\,2)\,1))':s=44100:d=$seconds" \
  -ac 2 -f s16le -y a.sw
run=("$tarnel" -v 1 -t sw -r 44100 -c 2 a.sw -v 0 -t sw -r 44100 -c 2 a.sw -t sw out.sw)
ff=(ffmpeg -nostdin -v error -f s16le -ar 44100 -ac 2 -i a.sw -f s16le -y out.sw -af)
half=$((seconds / 2))

pairs=(
  "compand 0.3,1 -60,-60,-30,-15,0,0|compand=attacks=0.3:decays=1:points=-60/-60|-30/-15|0/0"
  "mcompand '0.005,0.1 -47,-40,-34,-34,-17,-33' 100 '0.003,0.05 -47,-40,-34,-34,-17,-33'|mcompand=0.005\\,0.1 6 -47/-40\\,-34/-34\\,-17/-33 100 | 0.003\\,0.05 6 -47/-40\\,-34/-34\\,-17/-33 20000"
  "trim 10 $half|atrim=start=10:duration=$half"
  "fade t 5 $seconds 5|afade=t=in:d=5,afade=t=out:st=$((seconds - 5)):d=5"
  "silence 1 0.1 1% -1 0.5 1%|silenceremove=start_periods=1:start_threshold=0.01:stop_periods=-1:stop_duration=0.5:stop_threshold=0.01"
  "repeat 1|aloop=loop=1:size=$((seconds * 44100))"
  "reverse|areverse"
)
args=()
for p in "${pairs[@]}"; do
  effect=${p%%|*} filter=${p#*|}
  args+=(-n "tarnel $effect" "${run[*]} $effect" -n "ffmpeg ${filter%%=*}" "${ff[*]} \"$filter\"")
done
hyperfine --warmup 1 --runs 3 --export-json dyn.json "${args[@]}" >/dev/null
python3 - <<'PY'
import json
rows = json.load(open("dyn.json"))["results"]
for a, b in zip(rows[::2], rows[1::2]):
    print(f"{a['command']:44} {a['mean']:7.3f} s   {b['command']:22} {b['mean']:7.3f} s"
          f"   tarnel / ffmpeg {a['mean'] / b['mean']:.2f}")
PY

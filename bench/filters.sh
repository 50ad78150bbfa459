#!/usr/bin/env bash
# Whole-run benchmark of the filter effects, measured by hand with
# hyperfine: 10 minutes of 44.1 kHz stereo 16-bit noise through each filter,
# beside ffmpeg's nearest filter on the same file. Each tool's plain copy of
# the file is timed too, so that the filtering itself can be compared
# (cpu time less the copy's).
# Usage: bench/filters.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rate=44100
ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=r=$rate:a=0.3:d=600:s=1" -ac 2 \
  -c:a pcm_s16le -f s16le -y in.sw
fopts="-t sw -r $rate -c 2"
ffin="-f s16le -ar $rate -ac 2"
tarnel_run() { echo "$tarnel -v 1 $fopts in.sw -v 0 $fopts in.sw $fopts out.sw $1"; }
ffmpeg_run() { echo "ffmpeg -nostdin -v error -y $ffin -i in.sw $1 -c:a pcm_s16le -f s16le out.ff"; }

# name | tarnel effect | ffmpeg options
cases=(
  "copy|copy|-af anull"
  "lowpass|lowpass 1000|-af lowpass=f=1000"
  "highpass|highpass 1000|-af highpass=f=1000"
  "bandpass|bandpass 1000 200|-af bandpass=f=1000:width_type=h:w=200"
  "bandreject|bandreject 1000 200|-af bandreject=f=1000:width_type=h:w=200"
  "band|band 1000|-af bandpass=f=1000:width_type=h:w=500"
  "lowp|lowp 1000|-af lowpass=f=1000:p=1"
  "highp|highp 500|-af highpass=f=500:p=1"
  "deemph|deemph|-af aemphasis=type=cd:mode=reproduction"
  "earwax|earwax|-af earwax"
  "filter 129 taps|filter 3000 128|-f lavfi -i sinc=r=$rate:lp=3000:lptaps=129:beta=16 -filter_complex [0:a][1:a]afir"
  "filter 1013 taps|filter 300-3000 1024|-f lavfi -i sinc=r=$rate:hp=300:lp=3000:hptaps=1013:lptaps=1013:beta=16 -filter_complex [0:a][1:a]afir"
)
args=()
for c in "${cases[@]}"; do
  IFS='|' read -r name effect ffopts <<<"$c"
  args+=(-n "tarnel $name" "$(tarnel_run "$effect")" -n "ffmpeg $name" "$(ffmpeg_run "$ffopts")")
done
hyperfine -N --warmup 1 --runs "${RUNS:-3}" --export-json filters.json "${args[@]}" >/dev/null

python3 - <<'PY'
import json
r = {x["command"]: (x["mean"], x["user"] + x["system"])
     for x in json.load(open("filters.json"))["results"]}
tc, fc = r["tarnel copy"][1], r["ffmpeg copy"][1]
print(f"{'filter':18} {'tarnel wall/cpu s':>18} {'ffmpeg wall/cpu s':>18} {'cpu ffmpeg/tarnel':>18}"
      f" {'filtering only':>15}")
for name in [k[len("tarnel "):] for k in r if k.startswith("tarnel ")]:
    (tw, tu), (fw, fu) = r["tarnel " + name], r["ffmpeg " + name]
    own = (fu - fc) / (tu - tc) if name != "copy" and tu > tc else float("nan")
    print(f"{name:18} {tw:8.2f} / {tu:6.2f} {fw:9.2f} / {fu:6.2f} {fu / tu:18.2f} {own:15.2f}")
PY

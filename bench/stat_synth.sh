#!/usr/bin/env bash
# "stat" beside ffmpeg's astats on 10 minutes of 44.1 kHz stereo, and
# "synth" beside ffmpeg's sine, anoisesrc and aevalsrc sources writing the
# same length of 16-bit stereo. Measured by hand with hyperfine.
# Usage: bench/stat_synth.sh [path/to/tarnel] [seconds]   (default build/tarnel, 600)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
seconds=${2:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -ac 2 -f s16le -y a.sw
in=(-t sw -r 44100 -c 2)
out=(-t sw)
ff_out=(-ac 2 -c:a pcm_s16le -f s16le -y)

hyperfine -N --warmup 1 --runs 5 --export-json stat.json \
  -n "tarnel stat" "$tarnel -v 1 ${in[*]} a.sw -v 0 ${in[*]} a.sw -e stat" \
  -n "ffmpeg astats" "ffmpeg -nostdin -v error -f s16le -ar 44100 -ac 2 -i a.sw -af astats -f null -"

hyperfine -N --warmup 1 --runs 5 --export-json synth.json \
  -n "tarnel synth sine" "$tarnel -v 0 ${in[*]} a.sw -v 0 ${in[*]} a.sw ${out[*]} s.sw synth sine create 440" \
  -n "ffmpeg sine" "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=$seconds ${ff_out[*]} f.sw" \
  -n "tarnel synth whitenoise" "$tarnel -v 0 ${in[*]} a.sw -v 0 ${in[*]} a.sw ${out[*]} s.sw synth whitenoise" \
  -n "ffmpeg anoisesrc white" "ffmpeg -nostdin -v error -f lavfi -i anoisesrc=color=white:sample_rate=44100:duration=$seconds ${ff_out[*]} f.sw" \
  -n "tarnel synth pinknoise" "$tarnel -v 0 ${in[*]} a.sw -v 0 ${in[*]} a.sw ${out[*]} s.sw synth pinknoise" \
  -n "ffmpeg anoisesrc pink" "ffmpeg -nostdin -v error -f lavfi -i anoisesrc=color=pink:sample_rate=44100:duration=$seconds ${ff_out[*]} f.sw" \
  -n "tarnel synth square" "$tarnel -v 0 ${in[*]} a.sw -v 0 ${in[*]} a.sw ${out[*]} s.sw synth square create 440" \
  -n "ffmpeg aevalsrc square" "ffmpeg -nostdin -v error -f lavfi -i aevalsrc=exprs='if(lt(mod(t*440\,1)\,0.5)\,-1\,1)':s=44100:d=$seconds ${ff_out[*]} f.sw"

python3 - <<'PY'
import json
for name in ("stat", "synth"):
    rows = json.load(open(f"{name}.json"))["results"]
    for r in rows:
        print(f"{r['command']:28} {r['mean']:7.3f} s")
    for a, b in zip(rows[::2], rows[1::2]):
        print(f"  {a['command']} / {b['command']}: {a['mean'] / b['mean']:.2f}")
PY

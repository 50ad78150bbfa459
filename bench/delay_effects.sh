#!/usr/bin/env bash
# Whole-run benchmark of the delay and modulation effects, measured by hand
# with hyperfine: 10 minutes (or MINUTES) of stereo 16-bit 44.1 kHz noise
# through each effect, beside the ffmpeg filter that does the nearest work
# (aecho for "echo", and for "echos" and "reverb", which ffmpeg lacks;
# chorus, flanger, aphaser, tremolo for "vibro"). Both read and write raw
# 16-bit files; a plain copy through tarnel is the floor.
# Usage: bench/delay_effects.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rate=44100
seconds=$(( ${MINUTES:-10} * 60 ))
ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=color=pink:sample_rate=$rate:amplitude=0.3:duration=$seconds" \
  -ac 2 -c:a pcm_s16le -f s16le -y in.sw
fopts="-t sw -r $rate -c 2"
ffio="-f s16le -ar $rate -ac 2"

# name | tarnel effect | ffmpeg filter
pairs=(
  "echo, 1 tap|echo 0.8 0.9 100 0.3|aecho=0.8:0.9:100:0.3"
  "echo, 4 taps|echo 0.8 0.7 20 0.4 25 0.3 30 0.2 40 0.1|aecho=0.8:0.7:20|25|30|40:0.4|0.3|0.2|0.1"
  "echos, 2 lines|echos 0.8 0.7 100 0.3 30 0.25|aecho=0.8:0.7:100|30:0.3|0.25"
  "reverb, 4 delays|reverb 0.9 100 20 25 30 40|aecho=0.8:0.9:20|25|30|40:0.25|0.18|0.13|0.06"
  "chorus, 2 taps|chorus 0.5 0.9 50 0.4 0.25 2 -t 60 0.32 0.4 2.3 -s|chorus=0.5:0.9:50|60:0.4|0.32:0.25|0.4:2|2.3"
  "flanger|flanger 0.6 0.87 3 0.9 0.5 -s|flanger=delay=0:depth=3:regen=0:speed=0.5"
  "phaser|phaser 0.6 0.66 3 0.6 2 -t|aphaser=in_gain=0.6:out_gain=0.66:delay=3:decay=0.6:speed=2:type=t"
  "vibro|vibro 5 0.5|tremolo=f=5:d=0.5"
)
commands=(-n "tarnel copy" "$tarnel -v 1 $fopts in.sw -v 0 $fopts in.sw $fopts out.sw")
for p in "${pairs[@]}"; do
  name=${p%%|*}
  rest=${p#*|}
  effect=${rest%%|*}
  filter=${rest#*|} # may hold "|" itself
  commands+=(-n "tarnel $name" "$tarnel -v 1 $fopts in.sw -v 0 $fopts in.sw $fopts out.sw $effect")
  commands+=(-n "ffmpeg $name" "ffmpeg -nostdin -v error -y $ffio -i in.sw -af $filter $ffio out.sw")
done
hyperfine -N --warmup 1 --runs "${RUNS:-3}" --export-json effects.json "${commands[@]}"

python3 - "$(( $(stat -c %s in.sw) / 2 ))" <<'PY'
import json, sys
samples = int(sys.argv[1])
runs = {r["command"]: (r["mean"], r["user"] + r["system"])
        for r in json.load(open("effects.json"))["results"]}
print(f"\n{'effect':18} {'tarnel s':>9} {'cpu s':>7} {'ffmpeg s':>9} {'cpu s':>7} "
      f"{'ffmpeg/tarnel':>14} {'tarnel Msamples/s':>18}")
copy = runs.pop("tarnel copy")
print(f"{'copy':18} {copy[0]:9.3f} {copy[1]:7.3f}")
for name in [k[len("tarnel "):] for k in runs if k.startswith("tarnel ")]:
    t, f = runs["tarnel " + name], runs["ffmpeg " + name]
    print(f"{name:18} {t[0]:9.3f} {t[1]:7.3f} {f[0]:9.3f} {f[1]:7.3f} "
          f"{f[0] / t[0]:6.1f} / {f[1] / t[1]:5.1f} {samples / t[0] / 1e6:18.1f}")
PY

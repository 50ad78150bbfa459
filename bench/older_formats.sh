#!/usr/bin/env bash
# Whole-run benchmark of the IRCAM ("sf") and AVR handlers, measured by hand
# with hyperfine: a 10-minute stereo 16-bit 44.1 kHz signal written from
# headerless input and read back (to headerless data on /dev/null), next to
# ffmpeg doing the same. ffmpeg has no AVR writer; libsndfile's sndfile-convert (from WAV)
# stands in for it.
# Usage: bench/older_formats.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rate=44100
sw=(-t sw -r "$rate" -c 2)
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=600" \
  -ac 2 -c:a pcm_s16le -f s16le -y a.sw
ffmpeg -nostdin -v error -f s16le -ar "$rate" -ac 2 -i a.sw -c:a pcm_s16le -y a.wav
: > empty.sw
# One input at full volume and an empty one: a copy through the mixer.
copy() { echo "$tarnel -v 1 $1 -v 1 $2 $3"; }
"$tarnel" -v 1 "${sw[@]}" a.sw -v 1 "${sw[@]}" empty.sw a.sf
"$tarnel" -v 1 "${sw[@]}" a.sw -v 1 "${sw[@]}" empty.sw a.avr
"$tarnel" -v 1 "${sw[@]}" empty.sw -v 1 "${sw[@]}" empty.sw empty.sf
"$tarnel" -v 1 "${sw[@]}" empty.sw -v 1 "${sw[@]}" empty.sw empty.avr

hyperfine -N --warmup 1 --runs 5 --export-json runs.json \
  -n "tarnel write sf" "$(copy "${sw[*]} a.sw" "${sw[*]} empty.sw" out.sf)" \
  -n "ffmpeg write sf" "ffmpeg -nostdin -v error -y -f s16le -ar $rate -ac 2 -i a.sw -f ircam out-ff.sf" \
  -n "tarnel read sf" "$(copy a.sf empty.sf "-t sw /dev/null")" \
  -n "ffmpeg read sf" "ffmpeg -nostdin -v error -y -i a.sf -f s16le /dev/null" \
  -n "tarnel write avr" "$(copy "${sw[*]} a.sw" "${sw[*]} empty.sw" out.avr)" \
  -n "sndfile-convert write avr" "sndfile-convert a.wav out-sf.avr" \
  -n "tarnel read avr" "$(copy a.avr empty.avr "-t sw /dev/null")" \
  -n "ffmpeg read avr" "ffmpeg -nostdin -v error -y -i a.avr -f s16le /dev/null"

python3 - <<'PY'
import json
runs = {r["command"]: (r["mean"], r["user"] + r["system"])
        for r in json.load(open("runs.json"))["results"]}
print(f"\n{'run':28} {'wall s':>7} {'cpu s':>7}")
for name, (wall, cpu) in runs.items():
    print(f"{name:28} {wall:7.3f} {cpu:7.3f}")
for ours, theirs in [("tarnel write sf", "ffmpeg write sf"), ("tarnel read sf", "ffmpeg read sf"),
                     ("tarnel write avr", "sndfile-convert write avr"),
                     ("tarnel read avr", "ffmpeg read avr")]:
    (ow, oc), (tw, tc) = runs[ours], runs[theirs]
    print(f"{theirs} / {ours}: wall {tw / ow:.1f}, cpu {tc / oc:.1f}")
PY

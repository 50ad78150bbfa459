#!/usr/bin/env bash
# Whole-run benchmark of the VOX and WVE handlers, measured by hand with
# hyperfine: 10 minutes of 8 kHz mono speech-band audio written to each
# format and read back from it, beside ffmpeg decoding the same files
# (ffmpeg writes neither format). tarnel takes at least two inputs, so a
# read run mixes the file with itself at volumes 1 and 0: it decodes the
# file twice to ffmpeg's once.
# Usage: bench/vox_wve.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi \
  -i "sine=frequency=300:sample_rate=8000:duration=600,volume=0.5" \
  -f lavfi -i "anoisesrc=color=pink:sample_rate=8000:duration=600:amplitude=0.2" \
  -filter_complex amix=inputs=2 -ac 1 -c:a pcm_s16le -f s16le -y in.sw
sw=(-t sw -r 8000 -c 1)
"$tarnel" -v 1 "${sw[@]}" in.sw -v 0 "${sw[@]}" in.sw -t vox a.vox
"$tarnel" -v 1 "${sw[@]}" in.sw -v 0 "${sw[@]}" in.sw a.wve

hyperfine -N --warmup 1 --runs 5 --export-json vox_wve.json \
  -n "tarnel write vox" "$tarnel -v 1 ${sw[*]} in.sw -v 0 ${sw[*]} in.sw -t vox w.vox" \
  -n "tarnel read vox" "$tarnel -v 1 -t vox -r 8000 a.vox -v 0 -t vox -r 8000 a.vox ${sw[*]} r.sw" \
  -n "ffmpeg decode vox" "ffmpeg -nostdin -v error -y -f u8 -ar 8000 -ac 1 -c:a adpcm_ima_oki -i a.vox -f s16le f.sw" \
  -n "tarnel write wve" "$tarnel -v 1 ${sw[*]} in.sw -v 0 ${sw[*]} in.sw w.wve" \
  -n "tarnel read wve" "$tarnel -v 1 -t wve a.wve -v 0 -t wve a.wve ${sw[*]} r.sw" \
  -n "ffmpeg decode wve" "ffmpeg -nostdin -v error -y -i a.wve -f s16le f.sw" \
  -n "tarnel copy sw (reference)" "$tarnel -v 1 ${sw[*]} in.sw -v 0 ${sw[*]} in.sw ${sw[*]} r.sw"

python3 - <<'PY'
import json
r = {x["command"]: (x["mean"], x["user"] + x["system"])
     for x in json.load(open("vox_wve.json"))["results"]}
samples = 600 * 8000
print(f"\n{'run':28} {'wall ms':>8} {'cpu ms':>8} {'Msamples/s':>11}")
for name, (wall, cpu) in r.items():
    print(f"{name:28} {wall * 1e3:8.1f} {cpu * 1e3:8.1f} {samples / wall / 1e6:11.1f}")
for fmt in ("vox", "wve"):
    ff, rd = r[f"ffmpeg decode {fmt}"], r[f"tarnel read {fmt}"]
    print(f"{fmt}: ffmpeg decode / tarnel read (two decodes): wall {ff[0] / rd[0]:.2f}, "
          f"cpu {ff[1] / rd[1]:.2f}")
PY

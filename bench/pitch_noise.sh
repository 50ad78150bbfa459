#!/usr/bin/env bash
# "stretch", "speed", "pitch", "noiseprof" and "noisered" on 44.1 kHz
# stereo noise beside ffmpeg: atempo for the stretch, asetrate+aresample for
# the speed change, rubberband for the pitch shift, afftdn for the noise
# reduction (cost only: the methods differ). Measured by hand with hyperfine.
# Usage: bench/pitch_noise.sh [path/to/tarnel] [seconds]   (default build/tarnel, 600)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
seconds=${2:-600}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=$seconds" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$seconds" \
  -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" -f s16le -y a.sw
in=(-t sw -r 44100 -c 2)
one="$tarnel -v 1 ${in[*]} a.sw -v 0 ${in[*]} a.sw -t sw o.sw"
ff_in="ffmpeg -nostdin -v error -f s16le -ar 44100 -ac 2 -i a.sw"
ff_out="-f s16le -y f.sw"
head -c $((44100 * 4 * 10)) a.sw >noise.sw
$tarnel -v 1 "${in[@]}" noise.sw -v 0 "${in[@]}" noise.sw -e noiseprof prof.txt

rubberband=$(ffmpeg -hide_banner -filters 2>/dev/null | grep -c ' rubberband ' || true)
pitch_ff=()
if [ "$rubberband" != 0 ]; then
  pitch_ff=(-n "ffmpeg rubberband pitch" "$ff_in -af rubberband=pitch=1.4983 $ff_out")
else
  echo "ffmpeg has no rubberband filter: pitch runs alone" >&2
fi

hyperfine -N --warmup 1 --runs 3 --export-json pitch_noise.json \
  -n "tarnel stretch 2" "$one stretch 2" \
  -n "ffmpeg atempo 0.5" "$ff_in -af atempo=0.5 $ff_out" \
  -n "tarnel speed 2" "$one speed 2" \
  -n "ffmpeg asetrate+aresample" "$ff_in -af asetrate=88200,aresample=44100 $ff_out" \
  -n "tarnel pitch 700" "$one pitch 700" \
  "${pitch_ff[@]}" \
  -n "tarnel noisered" "$one noisered prof.txt" \
  -n "ffmpeg afftdn" "$ff_in -af afftdn $ff_out" \
  -n "tarnel noiseprof" "$tarnel -v 1 ${in[*]} a.sw -v 0 ${in[*]} a.sw -e noiseprof p.txt"

python3 - <<'PY'
import json
rows = {r["command"]: r for r in json.load(open("pitch_noise.json"))["results"]}
for name, r in rows.items():
    print(f"{name:28} {r['mean']:7.3f} s  (user {r['user']:.3f} s)")
for ours, theirs in [("tarnel stretch 2", "ffmpeg atempo 0.5"),
                     ("tarnel speed 2", "ffmpeg asetrate+aresample"),
                     ("tarnel pitch 700", "ffmpeg rubberband pitch"),
                     ("tarnel noisered", "ffmpeg afftdn")]:
    if ours in rows and theirs in rows:
        print(f"  {ours} / {theirs}: {rows[ours]['mean'] / rows[theirs]['mean']:.2f}")
PY

#!/usr/bin/env bash
# Whole-run benchmark of the mixer, measured by hand with hyperfine:
#   - two 10-minute stereo 16-bit inputs mixed into one file, against
#     copying the same bytes with cat and against ffmpeg's amix;
#   - 32 one-minute inputs mixed at once;
#   - start-up: a mix of two empty files;
#   - peak memory of the long mix.
# Usage: bench/mix.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rate=44100
# Headerless "sw" by default; TYPE=wav bench/mix.sh mixes WAV files instead.
type=${TYPE:-sw}
fopts=(-t "$type" -r "$rate" -c 2)
[ "$type" = wav ] && fopts=(-t wav)

make_input() { # name seconds frequency
  ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=$3:sample_rate=$rate:duration=$2" \
    -ac 2 -c:a pcm_s16le -f "$([ "$type" = wav ] && echo wav || echo s16le)" -y "$1"
}
make_input a.in 600 440
make_input b.in 600 660
for i in $(seq 1 32); do make_input "m$i.in" 60 $((200 + i * 37)); done
ffmpeg -nostdin -v error -f lavfi -i "anullsrc=r=$rate:cl=stereo" -t 0 -c:a pcm_s16le \
  -f "$([ "$type" = wav ] && echo wav || echo s16le)" -y empty.in
samples=$(( $(stat -c %s a.in) / 2 ))
ffin=(-f s16le -ar "$rate" -ac 2)
[ "$type" = wav ] && ffin=()

many=()
for i in $(seq 1 32); do many+=("${fopts[@]}" "m$i.in"); done

hyperfine -N --warmup 2 --runs 10 --export-json two.json \
  -n cat "sh -c 'cat a.in b.in > copy.out'" \
  -n "tarnel copy (no processing)" "$tarnel -v 1 ${fopts[*]} a.in -v 1 ${fopts[*]} empty.in ${fopts[*]} copy.out" \
  -n "tarnel mix of two" "$tarnel ${fopts[*]} a.in ${fopts[*]} b.in ${fopts[*]} mix.out" \
  -n "ffmpeg amix" "ffmpeg -nostdin -v error -y ${ffin[*]} -i a.in ${ffin[*]} -i b.in -filter_complex amix=inputs=2 -c:a pcm_s16le -f $([ "$type" = wav ] && echo wav || echo s16le) amix.out"

hyperfine -N --warmup 1 --runs 5 --export-json many.json \
  -n "tarnel mix of 32" "$tarnel ${many[*]} ${fopts[*]} many.out"

hyperfine -N --warmup 20 --runs 200 \
  -n "start-up: two empty inputs" "$tarnel ${fopts[*]} empty.in ${fopts[*]} empty.in ${fopts[*]} empty.out"

python3 - "$samples" <<'PY'
import json, sys
samples = int(sys.argv[1])
# Wall time and processor time (user + system): on a busy machine the wall
# time of all of these is mostly waiting for the page cache.
two = {r["command"]: (r["mean"], r["user"] + r["system"])
       for r in json.load(open("two.json"))["results"]}
m = json.load(open("many.json"))["results"][0]
cat_wall, cat_cpu = two["cat"]
print(f"\n{'run':32} {'wall s':>7} {'x cat':>6} {'cpu s':>7} {'x cat':>6} {'Msamples/s':>11}")
for name, (wall, cpu) in two.items():
    print(f"{name:32} {wall:7.3f} {wall / cat_wall:6.2f} {cpu:7.3f} {cpu / cat_cpu:6.2f}"
          f" {samples / wall / 1e6:11.1f}")
print(f"{'tarnel mix of 32 (1 min each)':32} {m['mean']:7.3f} {'':>6} "
      f"{m['user'] + m['system']:7.3f} {'':>6} {32 * samples / 10 / m['mean'] / 1e6:11.1f}")
amix, mix = two["ffmpeg amix"], two["tarnel mix of two"]
print(f"ffmpeg amix / tarnel: wall {amix[0] / mix[0]:.1f}, cpu {amix[1] / mix[1]:.1f}")
PY
/usr/bin/time -f "peak memory of the mix of two: %M KiB" \
  "$tarnel" "${fopts[@]}" a.in "${fopts[@]}" b.in "${fopts[@]}" mix.out

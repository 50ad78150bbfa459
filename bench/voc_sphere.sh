#!/usr/bin/env bash
# Reading and writing 10-minute VOC and Sphere files (44.1 kHz stereo
# 16-bit, 106 MB of samples), measured by hand with hyperfine, tarnel beside
# ffmpeg (and beside libsndfile's sndfile-convert for writing Sphere, which
# ffmpeg cannot write):
#   - read: the file converted to headerless 16-bit words;
#   - write: headerless 16-bit words converted to the file.
# tarnel mixes the file with an empty second input, so it reads one file.
# Usage: bench/voc_sphere.sh [path/to/tarnel]   (default build/tarnel)
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

raw=(-t sw -r 44100 -c 2)
ffraw=(-f s16le -ar 44100 -ac 2)
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" \
  -ac 2 -c:a pcm_s16le -f s16le -y in.sw
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" \
  -ac 2 -c:a pcm_s16le -y in.wav
: > empty.sw
"$tarnel" -v 1 "${raw[@]}" in.sw -v 1 "${raw[@]}" empty.sw in.voc
"$tarnel" -v 1 "${raw[@]}" in.sw -v 1 "${raw[@]}" empty.sw in.sph
samples=$(( $(stat -c %s in.sw) / 2 ))

hyperfine -N --warmup 1 --runs 5 --export-json voc_sphere.json \
  -n "cat (copy of the samples)" "sh -c 'cat in.sw > copy.out'" \
  -n "tarnel read VOC" "$tarnel -v 1 in.voc -v 1 ${raw[*]} empty.sw ${raw[*]} read_voc.sw" \
  -n "ffmpeg read VOC" "ffmpeg -nostdin -v error -y -i in.voc -f s16le read_voc_ff.sw" \
  -n "tarnel write VOC" "$tarnel -v 1 ${raw[*]} in.sw -v 1 ${raw[*]} empty.sw write.voc" \
  -n "ffmpeg write VOC" "ffmpeg -nostdin -v error -y ${ffraw[*]} -i in.sw -c:a pcm_s16le write_ff.voc" \
  -n "tarnel read Sphere" "$tarnel -v 1 in.sph -v 1 ${raw[*]} empty.sw ${raw[*]} read_sph.sw" \
  -n "ffmpeg read Sphere" "ffmpeg -nostdin -v error -y -i in.sph -f s16le read_sph_ff.sw" \
  -n "tarnel write Sphere" "$tarnel -v 1 ${raw[*]} in.sw -v 1 ${raw[*]} empty.sw write.sph" \
  -n "sndfile-convert write Sphere" "sndfile-convert -pcm16 in.wav write_sf.nist"

cmp read_voc.sw read_voc_ff.sw && cmp read_sph.sw read_sph_ff.sw && echo "tarnel and ffmpeg decode the same samples"

python3 - "$samples" <<'PY'
import json, sys
samples = int(sys.argv[1])
runs = {r["command"]: (r["mean"], r["user"] + r["system"])
        for r in json.load(open("voc_sphere.json"))["results"]}
print(f"\n{'run':30} {'wall s':>7} {'cpu s':>7} {'Msamples/s':>11}")
for name, (wall, cpu) in runs.items():
    print(f"{name:30} {wall:7.3f} {cpu:7.3f} {samples / wall / 1e6:11.1f}")
for peer, ours in [("ffmpeg read VOC", "tarnel read VOC"), ("ffmpeg write VOC", "tarnel write VOC"),
                   ("ffmpeg read Sphere", "tarnel read Sphere"),
                   ("sndfile-convert write Sphere", "tarnel write Sphere")]:
    print(f"{peer} / {ours}: wall {runs[peer][0] / runs[ours][0]:.2f},"
          f" cpu {runs[peer][1] / runs[ours][1]:.2f}")
PY

#!/usr/bin/env bash
# The encoders and rate converters against their peers, as a user would see
# them: whole conversions of a 44.1 kHz (or 48 kHz) stereo 16-bit WAV file,
# wall time, warm cache, output on tmpfs. Each round runs every command once
# in turn, so that a slow spell of a shared machine spreads over all of
# them; the table gives the median of the rounds and tarnel's time over the
# faster peer's. tarnel converts by mixing the file with an empty one at
# volume 1, which writes the same samples.
# Usage: bench/speed_compare.sh [path/to/tarnel]
#   SECONDS_OF_AUDIO (default 600) and ROUNDS (default 5) set the work.
set -euo pipefail
cd "$(dirname "$0")/.."
tarnel=$(realpath "${1:-build/tarnel}")
length=${SECONDS_OF_AUDIO:-600}
rounds=${ROUNDS:-5}
for tool in ffmpeg sndfile-convert; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps)" >&2; exit 1; }
done
base=/tmp
[ -d /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/tarnel-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# A tone with pink noise on both channels: the encoders' searches and the
# filters see a signal that changes all the time.
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=$length" \
  -f lavfi -i "anoisesrc=r=44100:a=0.1:d=$length:c=pink" \
  -filter_complex "[0][1]amix=inputs=2,volume=2,asplit[l][r];[l][r]join=inputs=2:channel_layout=stereo" \
  -c:a pcm_s16le -y in44.wav
ffmpeg -nostdin -v error -i in44.wav -ar 48000 -c:a pcm_s16le -y in48.wav
for r in 44100 48000; do
  ffmpeg -nostdin -v error -f lavfi -i "anullsrc=r=$r:cl=stereo" -t 0 -c:a pcm_s16le -y "empty$r.wav"
done
ff="ffmpeg -nostdin -v error -y"

# Work items: name, then "label|command" for tarnel and each peer.
declare -a items=(
  "WAV -> IMA ADPCM WAV
tarnel|$tarnel -v 1 in44.wav -v 1 empty44100.wav -i out.wav
ffmpeg adpcm_ima_wav|$ff -i in44.wav -c:a adpcm_ima_wav out.wav
sndfile-convert -ima-adpcm|sndfile-convert -ima-adpcm in44.wav out.wav"
  "WAV -> MS ADPCM WAV
tarnel|$tarnel -v 1 in44.wav -v 1 empty44100.wav -a out.wav
ffmpeg adpcm_ms|$ff -i in44.wav -c:a adpcm_ms out.wav
sndfile-convert -ms-adpcm|sndfile-convert -ms-adpcm in44.wav out.wav"
  "44.1 kHz -> 48 kHz, automatic resample
tarnel|$tarnel -v 1 in44.wav -v 1 empty44100.wav -r 48000 out.wav
ffmpeg aresample|$ff -i in44.wav -ar 48000 -c:a pcm_s16le out.wav"
  "48 kHz -> 8 kHz, automatic resample
tarnel|$tarnel -v 1 in48.wav -v 1 empty48000.wav -r 8000 out.wav
ffmpeg aresample|$ff -i in48.wav -ar 8000 -c:a pcm_s16le out.wav"
  "44.1 kHz -> 48 kHz, polyphase
tarnel|$tarnel -v 1 in44.wav -v 1 empty44100.wav -r 48000 out.wav polyphase
ffmpeg aresample|$ff -i in44.wav -ar 48000 -c:a pcm_s16le out.wav"
)

# Wall and processor seconds (user and system, all threads) of one run of
# a command line.
run_once() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time eval "$1" >/dev/null 2>&1; } 2>&1 )
  echo "$t" | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times cpu
for ((round = 1; round <= rounds; round++)); do
  for i in "${!items[@]}"; do
    while IFS='|' read -r label command; do
      [ -z "$command" ] && continue
      read -r wall processor < <(run_once "$command")
      times["$i|$label"]+="$wall "
      cpu["$i|$label"]+="$processor "
    done < <(tail -n +2 <<<"${items[$i]}")
  done
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, $length s of audio, median of $rounds interleaved rounds"
printf '| %s | %s | %s | %s | %s | %s |\n' work tarnel "faster peer" "tarnel / peer" "all peers" \
  "processor time, tarnel / faster peer"
printf '|---|---|---|---|---|---|\n'
for i in "${!items[@]}"; do
  name=$(head -n 1 <<<"${items[$i]}")
  ours=$(tr ' ' '\n' <<<"${times["$i|tarnel"]}" | grep . | median)
  ours_cpu=$(tr ' ' '\n' <<<"${cpu["$i|tarnel"]}" | grep . | median)
  best="" best_label=""
  peers=""
  while IFS='|' read -r label command; do
    [ "$label" = tarnel ] && continue
    t=$(tr ' ' '\n' <<<"${times["$i|$label"]}" | grep . | median)
    peers+="$label $t s, "
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$t best_label=$label
      best_cpu=$(tr ' ' '\n' <<<"${cpu["$i|$label"]}" | grep . | median)
    fi
  done < <(tail -n +2 <<<"${items[$i]}")
  ratio=$(awk -v a="$ours" -v b="$best" 'BEGIN { printf "%.2f", a / b }')
  printf '| %s | %s s | %s %s s | %s | %s | %s s / %s s |\n' "$name" "$ours" "$best_label" "$best" \
    "$ratio" "${peers%, }" "$ours_cpu" "$best_cpu"
done

#!/usr/bin/env bash
# Installs tarnel the two ways a user would, into scratch roots, and runs
# the installed program: the Debian package (unpacked with dpkg -x) and
# `cmake --install` with a prefix and DESTDIR.
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A second of 16-bit mono WAV at 8000 Hz, made by the program under test
# from bytes that need no other tool.
make_input() {
  head -c 16000 /dev/urandom >"$scratch/noise.sw"
  "$1" -v 1 -t sw -r 8000 -c 1 "$scratch/noise.sw" -v 0 -t sw -r 8000 -c 1 "$scratch/noise.sw" \
    "$scratch/in.wav"
}

# The installed program converts the WAV to AU and back, byte for byte.
check_program() {
  local program=$1
  make_input "$program"
  "$program" -v 1 "$scratch/in.wav" -v 0 "$scratch/in.wav" "$scratch/out.au"
  "$program" -v 1 "$scratch/out.au" -v 0 "$scratch/out.au" -t sw "$scratch/back.sw"
  cmp "$scratch/noise.sw" "$scratch/back.sw"
  "$program" --version | grep -q ": v[0-9]"
}

echo "== Debian package"
(cd "$build" && rm -f tarnel_*.deb && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; })
deb=$(ls "$build"/tarnel_*_*.deb)
case $(basename "$deb") in
  tarnel_[0-9]*_*.deb) ;;
  *) echo "unexpected package name $deb"; exit 1 ;;
esac
dpkg-deb -f "$deb" Depends | grep -q "libgsm1" || { echo "no libgsm1 dependency"; exit 1; }
dpkg -x "$deb" "$scratch/root"
for f in usr/bin/tarnel usr/share/man/man1/tarnel.1.gz usr/share/bash-completion/completions/tarnel; do
  [ -e "$scratch/root/$f" ] || { echo "package lacks $f"; exit 1; }
done
check_program "$scratch/root/usr/bin/tarnel"
zcat "$scratch/root/usr/share/man/man1/tarnel.1.gz" | grep -q "^\.SH FILE TYPES"

echo "== cmake --install with DESTDIR"
DESTDIR="$scratch/dest" cmake --install "$build" --prefix /opt/tarnel >/dev/null
for f in opt/tarnel/bin/tarnel opt/tarnel/share/man/man1/tarnel.1.gz; do
  [ -e "$scratch/dest/$f" ] || { echo "install lacks $f"; exit 1; }
done
check_program "$scratch/dest/opt/tarnel/bin/tarnel"

echo "== bash completion"
# The completion script loads and completes types after -t and effects
# after the output file (bash-completion's helpers stubbed where absent).
bash -c '
  _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}; }
  _filedir() { :; }
  compopt() { :; }
  source "$1/usr/share/bash-completion/completions/tarnel"
  COMP_WORDS=("$2" -t wa); COMP_CWORD=2; _tarnel
  [[ " ${COMPREPLY[*]} " == *" wav "* ]] || { echo "no wav after -t: ${COMPREPLY[*]}"; exit 1; }
  COMP_WORDS=("$2" a.wav b.wav out.wav vo); COMP_CWORD=4; _tarnel
  [[ " ${COMPREPLY[*]} " == *" vol "* ]] || { echo "no vol after the output: ${COMPREPLY[*]}"; exit 1; }
  COMP_WORDS=("$2" a.wav vo); COMP_CWORD=2; _tarnel
  [[ " ${COMPREPLY[*]} " != *" vol "* ]] || { echo "vol offered before the output"; exit 1; }
' _ "$scratch/root" "$scratch/root/usr/bin/tarnel"
echo "install tests passed"

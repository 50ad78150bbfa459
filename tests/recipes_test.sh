#!/usr/bin/env bash
# Runs every recipe of the README's "Recipes" section as it is written: each
# ```sh block, in a fresh directory holding the demo's files, with the built
# program first on PATH. A recipe that fails fails the test.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The recipes, one file each.
awk -v dir="$scratch" '
  /^## / { in_recipes = ($0 == "## Recipes") }
  in_recipes && /^```sh$/ { n++; file = sprintf("%s/recipe%02d.sh", dir, n); next }
  file && /^```$/ { close(file); file = ""; next }
  file { print > file }
' "$source_dir/README.md"
recipes=("$scratch"/recipe*.sh)
[ -e "${recipes[0]}" ] || { echo "no recipes found in README.md"; exit 1; }

failed=0
for recipe in "${recipes[@]}"; do
  work="$scratch/work-$(basename "$recipe" .sh)"
  mkdir "$work"
  "$source_dir/scripts/demo-files" "$work"
  if ! (cd "$work" && PATH="$build:$PATH" bash -euo pipefail "$recipe" >"$work.log" 2>&1); then
    echo "recipe failed: $(basename "$recipe")"
    cat "$recipe" "$work.log"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "${#recipes[@]} recipes passed"
exit "$failed"

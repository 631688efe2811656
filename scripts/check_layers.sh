#!/usr/bin/env bash
# Checks that no source under src/ includes a module above its own layer (docs/architecture.md).
# Prints each offending include as file:line and exits 1 when there is one.
# Usage: scripts/check_layers.sh [source root, default src/ beside this script]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

# Layer of each module, lowest first. A module may include modules of lower layers and itself;
# modules that share a layer do not include one another.
declare -A layer=(
  [core]=0
  [platform]=1
  [session]=2 [network_tools]=2 [integration]=2
  [player]=3
  [receiver]=4 [airplay]=4 [tray]=4
  [app]=5
)

failed=0
for dir in "$src"/*/; do
  module=$(basename "$dir")
  if [[ -z ${layer[$module]+set} ]]; then
    echo "$module: a module with no layer (add it to scripts/check_layers.sh and docs/architecture.md)"
    failed=1
    continue
  fi
  while IFS=: read -r file line target; do
    [[ $target == "$module" ]] && continue
    if [[ -z ${layer[$target]+set} ]]; then
      continue  # not a module folder (a header beside the includer, a system header in quotes)
    fi
    if (( layer[$target] >= layer[$module] )); then
      echo "${file#"$src"/}:$line: $module (layer ${layer[$module]}) includes $target (layer ${layer[$target]})"
      failed=1
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" |
           sed -E 's/^([^:]+):([0-9]+):.*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1:\2:\3/')
done
if (( failed )); then
  echo "Includes against the layers found" >&2
  exit 1
fi
echo "Every include goes to the module's own layer or a lower one"

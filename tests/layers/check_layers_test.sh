#!/usr/bin/env bash
# The layer check on small trees: a clean one passes; an include of a higher module, of a module
# of the same layer, from a nested folder, and a folder without a layer each fail with their line.
set -euo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

make_tree() {
  rm -rf "$root/src" && mkdir -p "$root/src"/{core,platform,session,network_tools,player,receiver/mdns,app}
  printf '#include "core/text.hpp"\n' > "$root/src/platform/system.cpp"
  printf '#include "session/a.hpp"\n#include "platform/system.hpp"\n#include <vector>\n' > "$root/src/session/a.cpp"
  printf '#include "receiver/mdns/b.hpp"\n#include "player/hub.hpp"\n' > "$root/src/receiver/mdns/b.cpp"
  printf '#include "tray/tray.hpp"\n#include "receiver/r.hpp"\n' > "$root/src/app/main.cpp"
}

expect() {  # expect <status> <text or ""> <case name>
  local status=0 output
  output=$("$check" "$root/src" 2>&1) || status=$?
  if [[ $status != "$1" ]] || [[ -n $2 && $output != *"$2"* ]]; then
    echo "FAIL $3: status $status, output:"; echo "$output"; exit 1
  fi
  echo "ok $3"
}

make_tree
expect 0 "" "clean tree"

make_tree; printf '#include "player/hub.hpp"\n' >> "$root/src/session/a.cpp"
expect 1 "session/a.cpp:4: session (layer 2) includes player (layer 3)" "include of a higher layer"

make_tree; printf '  #  include "network_tools/n.hpp"\n' >> "$root/src/session/a.cpp"
expect 1 "session/a.cpp:4: session (layer 2) includes network_tools (layer 2)" "include of the same layer"

make_tree; printf '#include "app/application.hpp"\n' >> "$root/src/receiver/mdns/b.cpp"
expect 1 "receiver/mdns/b.cpp:3: receiver (layer 4) includes app (layer 5)" "nested folder"

make_tree; mkdir "$root/src/newmodule"
expect 1 "newmodule: a module with no layer" "folder without a layer"

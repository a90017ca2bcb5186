#!/usr/bin/env bash
# The rooms of the library qx_desktop and the direction of their includes: every file of
# src/ and include/qx/desktop/ sits in a room, and includes only the rooms its own may
# use. The commands use the services (shell, update, vmic); a service never includes a
# command file nor names the dispatcher's types; common includes no other room.
set -uo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [common]="common"
  [update]="common update"
  [vmic]="common update vmic"
  [shell]="common update shell"
  [commands]="common update vmic shell commands"
)
bad=0
while IFS= read -r file; do
  room=$(echo "$file" | sed -E 's#^(src|include/qx/desktop)/([a-z]+)/.*#\2#')
  if [[ -z ${allowed[$room]:-} ]]; then
    echo "$file: not in a room (${!allowed[*]})"
    bad=1
    continue
  fi
  while IFS= read -r target; do
    if [[ " ${allowed[$room]} " != *" $target "* ]]; then
      echo "$file: the room $room includes from $target"
      bad=1
    fi
  done < <(grep -oE '^\s*#\s*include\s+"qx/desktop/[a-z_]+/' "$file" | sed -E 's#.*qx/desktop/([a-z_]+)/#\1#')
  if [[ $room != commands ]] && grep -qE '\b(class|struct) (CommandDispatcher|ManagedStates|CommandCall)\b' "$file"; then
    echo "$file: the room $room names a type of the dispatcher"
    bad=1
  fi
done < <(find src include -type f | sort)
exit $bad

#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a folder it must not depend
# on: every folder lists the folders it may include (itself first), the same
# one-way order as the link lines of src/*/CMakeLists.txt. Also fails when
# Boost.Beast or Boost.Asio is included outside src/server/, or SQLite's
# C API outside src/store/, and when a file opens a namespace other than its
# folder's own (tally::<folder>, or a lower folder's for a forward
# declaration), so that a name's namespace says where it lives. Prints each
# offending line; silent when all hold.
#
#   tools/check_layers.sh [SOURCE_DIR]    (default: the repository holding this script)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root/src"

declare -A allowed=(
  [base]="base"
  [metrics]="metrics base"
  [record]="record"
  [http]="http base"
  [json]="json record base"
  [store]="store metrics base"
  [ledger]="ledger json record http store metrics base"
  [web]="web http json record metrics base"
  [server]="server web http json record metrics base"
  [auth]="auth web http json record store metrics base"
  [api]="api ledger auth web http json record store metrics base"
  [routes]="routes api ledger auth web http json record store metrics base"
  [admin]="admin ledger auth store record metrics base"
)

failed=0
complain() {
  echo "layers: $1" >&2
  failed=1
}

while IFS= read -r -d '' file; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue  # main.cpp and the like: the top, may include anything
  if [ -z "${allowed[$folder]+set}" ]; then
    complain "src/$file: folder $folder/ has no place in tools/check_layers.sh"
    continue
  fi
  number=0
  while IFS= read -r line; do
    number=$((number + 1))
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      [[ $target == */* ]] || continue  # a header beside the file
      to=${target%%/*}
      if [[ " ${allowed[$folder]} " != *" $to "* ]]; then
        complain "src/$file:$number: $folder/ must not include $target"
      fi
    elif [[ $line =~ ^namespace[[:space:]]+tally(::([a-z_]+))? ]]; then
      to=${BASH_REMATCH[2]}
      if [ "$to" != "$folder" ] && [[ " ${allowed[$folder]} " != *" $to "* ]]; then
        complain "src/$file:$number: $folder/ declares names in namespace tally${to:+::$to}, not tally::$folder"
      fi
    elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(boost/(beast|asio)[^\>]*|sqlite3\.h)\> ]]; then
      target=${BASH_REMATCH[1]}
      if [[ $target == sqlite3.h && $folder != store ]]; then
        complain "src/$file:$number: SQLite's C API belongs to store/ only"
      elif [[ $target == boost/* && $folder != server ]]; then
        complain "src/$file:$number: Boost.Beast and Boost.Asio belong to server/ only"
      fi
    fi
  done <"$file"
done < <(find . -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.in' \) -printf '%P\0' | sort -z)

exit "$failed"

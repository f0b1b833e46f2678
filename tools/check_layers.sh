#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a folder it must not depend
# on: every folder lists the folders it may include (itself first), the same
# one-way order as the link lines of src/*/CMakeLists.txt. Also fails when
# Boost.Beast or Boost.Asio is included outside src/server/, or SQLite's
# C API outside src/store/, and when a file opens a namespace other than its
# folder's own (tally::<folder>, or a lower folder's for a forward
# declaration), so that a name's namespace says where it lives.
#
# Inside api/ the feature folders stand on floors, lowest first (`floors`
# below). A file of a feature may include its own folder's headers and, of a
# lower floor, only the headers that feature offers to others (`offers`);
# nothing of a higher floor. The route table (routes/) may include every
# feature's offered headers. Prints each offending line; silent when all hold.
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

# The floors of api/, lowest first, and the headers each feature offers to
# the floors above it and to the route table; the rest of its folder is its
# own. common/ is what the features share: all of it is offered.
floors=(common history totals rewards account manage ops)
declare -A offers=(
  [common]="*"
  [history]="history.hpp history_batches.hpp history_stream.hpp recorders.hpp undo.hpp"
  [totals]="history_scale.hpp leaderboard.hpp periods.hpp series.hpp sum.hpp"
  [rewards]="claims.hpp redemptions.hpp rewards.hpp"
  [account]="login.hpp own_account.hpp sign_in_links.hpp"
  [manage]="activities.hpp activity_admin.hpp audit_log.hpp bonuses.hpp household.hpp people.hpp suggestions.hpp users.hpp"
  [ops]="api_document.hpp export_route.hpp health.hpp metrics_route.hpp"
)
declare -A floorOf=()
for i in "${!floors[@]}"; do floorOf[${floors[$i]}]=$i; done

failed=0
complain() {
  echo "layers: $1" >&2
  failed=1
}

# The feature folder of a path under api/ ("api/history/undo.hpp": history);
# empty when the path is in none of the floors.
featureOf() {
  local rest=${1#api/}
  local feature=${rest%%/*}
  [[ $rest == */* && -n ${floorOf[$feature]+set} ]] && echo "$feature"
  return 0
}

# Complains when `file` (of api/ or routes/) must not include `target`, a
# header of api/, by the floors.
checkFloors() {
  local file=$1 number=$2 target=$3
  local to
  to=$(featureOf "$target")
  if [ -z "$to" ]; then
    complain "src/$file:$number: $target lies in no feature folder of api/"
    return
  fi
  if [[ $file == api/* ]]; then
    local from
    from=$(featureOf "$file")
    [ "$from" = "$to" ] && return
    if ((floorOf[$to] > floorOf[$from])); then
      complain "src/$file:$number: $from/ stands below $to/ and must not include $target"
      return
    fi
  fi
  local header=${target#api/"$to"/}
  if [[ ${offers[$to]} != "*" && " ${offers[$to]} " != *" $header "* ]]; then
    complain "src/$file:$number: $target is $to/'s own, not among the headers it offers"
  fi
}

# The list of what a feature offers stays true: each header it names exists.
for feature in "${!offers[@]}"; do
  [ "${offers[$feature]}" = "*" ] && continue
  for header in ${offers[$feature]}; do
    [ -f "api/$feature/$header" ] || complain "tools/check_layers.sh: $feature/ offers $header, which is not there"
  done
done

while IFS= read -r -d '' file; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && continue  # main.cpp and the like: the top, may include anything
  if [ -z "${allowed[$folder]+set}" ]; then
    complain "src/$file: folder $folder/ has no place in tools/check_layers.sh"
    continue
  fi
  if [ "$folder" = api ] && [ -z "$(featureOf "$file")" ]; then
    complain "src/$file: lies in no feature folder of api/ listed in tools/check_layers.sh"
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
      elif [[ $to == api && ($folder == api || $folder == routes) ]]; then
        checkFloors "$file" "$number" "$target"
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

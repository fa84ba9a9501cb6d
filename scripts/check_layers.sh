#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a higher area: dependencies
# between areas only go downward. The order below is the one place that
# states it; a new area is added here when its first file lands. A file in a
# subfolder of an area (src/query/plan/..., src/engine/access/...) belongs to
# that area. Also fails when the query side (query/, gql/) includes a
# memtable or segment header, names a memtable or segment reader or calls
# the access layer's per-source functions (it reads storage only through
# the engine's access layer, view by view), when engine or binding code
# starts a thread other than through start_thread, and when the binding includes a storage area's
# header instead of the engine's. Inside the query side it ranks the
# stages (subfolders) of gql/ and query/ and keeps both to the engine's
# outer headers; a crossing of those is let pass only when listed as a
# known exception below.
#
# With an argument, checks that tree instead of this repository's (a copy
# with a planted include, in the tests).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# ---- KNOWN EXCEPTIONS ----------------------------------------------------
# Crossings of the stage order, of the parser's own headers and of the
# engine's outer headers (all checked below) that the checks let pass: none
# are left. Each line would be one include (file -> included header); a
# line that no longer matches an include fails the script, so a line goes
# when its crossing is fixed. Add none.
known_exceptions=(
)
# ---- END OF KNOWN EXCEPTIONS ---------------------------------------------

# Bottom first. An area may include its own headers and those of any area
# before it in this list.
order=(util core index stats vector memtable degree wal manifest segment compaction engine graph query scrub gql)

declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
status=0
# An area is a folder: a name here without one would state an order no
# file follows.
for a in "${order[@]}"; do
  if [[ ! -d src/$a ]]; then
    echo "scripts/check_layers.sh: area '$a' of the layer order has no folder src/$a" >&2
    status=1
  fi
done


# Inside gql/ and query/ each subfolder is a stage of the query road, ranked
# bottom first; a file may include headers of its own stage and of lower
# ones. gql/lower/read, gql/lower/write and gql/lower/ddl are one stage.
declare -A stage_rank=(
  [gql/syntax]=0 [gql/bind]=1 [gql/lower]=2 [gql/session]=3
  [query/expr]=0 [query/requests]=1 [query/plan]=2 [query/exec]=3 [query/explain]=4
)

# The engine headers the query side may include: its access layer, the read
# view, transactions, the index catalog and health, the engine's API header
# and its API types. Everything else under engine/ is the engine's inside.
engine_allowed='^engine/(access/|view/|txn/|indexes/|api/|engine\.h$)'

# The parser's own headers: the other stages read a statement through
# gql/syntax/gql_parse.h and the syntax tree, never the parser's state.
syntax_internal='^gql/syntax/(gql_parser|gql_lexer|gql_tokens)\.h$'


declare -A excepted used
for e in "${known_exceptions[@]}"; do excepted[$e]=1; done

# Sets `stage` to the stage of a path under src/ (gql/lower/read/x.h ->
# gql/lower; gql/x.h -> gql/), empty outside gql/ and query/. Sets a
# variable instead of printing: a subshell per include would make the
# script slow.
stage_of() {
  local p=$1 area rest
  stage=
  area=${p%%/*}
  [[ $area == gql || $area == query ]] || return 0
  rest=${p#*/}
  if [[ $rest == */* ]]; then stage=$area/${rest%%/*}; else stage=$area/; fi
}

# Sets `complaint` to what is wrong with one include of the query side
# under the stage, parser and engine rules, empty when nothing is.
query_side_include() {
  local from_path=$1 to_path=$2 fs
  complaint=
  stage_of "$from_path"
  fs=$stage
  if [[ -z ${stage_rank[$fs]+x} ]]; then
    complaint="$fs is not a stage in scripts/check_layers.sh"
  elif [[ $to_path == engine/* ]]; then
    [[ $to_path =~ $engine_allowed ]] ||
      complaint="${from_path%%/*} must not include $to_path (reach the engine through engine/access/, view/, txn/, indexes/, api/ or engine.h)"
  elif [[ $to_path =~ $syntax_internal && $fs != gql/syntax ]]; then
    complaint="$fs must not include $to_path (the parser's own header)"
  else
    stage_of "$to_path"
    if [[ -n $stage && ${stage%%/*} == "${fs%%/*}" ]]; then
      if [[ -z ${stage_rank[$stage]+x} ]]; then
        complaint="includes from $stage, which is not a stage in scripts/check_layers.sh"
      elif (( stage_rank[$stage] > stage_rank[$fs] )); then
        complaint="$fs must not include $stage (a later stage)"
      fi
    fi
  fi
  return 0
}

while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  from=${file#src/}
  from=${from%%/*}
  [[ $text =~ ^#include\ \"([^/\"]+)/ ]] || continue
  to=${BASH_REMATCH[1]}
  [[ -d src/$to ]] || continue  # a library's header, not one of ours
  if [[ -z ${rank[$from]+x} ]]; then
    echo "$file: area '$from' is not in the layer order of scripts/check_layers.sh" >&2
    status=1
  elif [[ -z ${rank[$to]+x} ]]; then
    echo "$file:$line: includes from '$to', which is not in the layer order of scripts/check_layers.sh" >&2
    status=1
  elif (( rank[$to] > rank[$from] )); then
    echo "$file:$line: $from must not include $to (a higher area): $text" >&2
    status=1
  elif [[ $from == query || $from == gql ]] && [[ $to == memtable || $to == segment ]]; then
    echo "$file:$line: $from must not include $to (read storage through engine/access): $text" >&2
    status=1
  elif [[ $from == query || $from == gql ]]; then
    [[ $text =~ ^#include\ \"([^\"]+)\" ]] || continue
    header=${BASH_REMATCH[1]}
    query_side_include "${file#src/}" "$header"
    [[ -n $complaint ]] || continue
    if [[ -n ${excepted["$file -> $header"]+x} ]]; then
      used["$file -> $header"]=1
      continue
    fi
    echo "$file:$line: $complaint: $text" >&2
    status=1
  fi
done < <(grep -rnE '^#include "[^"]+/' src --include='*.h' --include='*.cc')

for e in "${known_exceptions[@]}"; do
  if [[ -z ${used[$e]+x} ]]; then
    echo "scripts/check_layers.sh: known exception '$e' matches no include any more: remove its line" >&2
    status=1
  fi
done

# Threads start through start_thread (util/thread_storage.h), whose callers
# handle a start that fails, or as the deep GQL stack's thread, whose start
# returns its failure; parallel work runs on the CPU pool's workers.
while IFS= read -r hit; do
  echo "$hit: start threads with start_thread (util/thread_storage.h)" >&2
  status=1
done < <(grep -rnE '(^|[^<])std::thread\(|std::jthread|pthread_create|std::async|^#include <(tbb|oneapi)/' src python/src \
           --include='*.h' --include='*.cc' --include='*.cpp' |
         grep -vE '^src/util/thread_storage\.h:|^src/gql/syntax/gql_deep_stack\.cc:')

# The binding reaches the engine through the engine's own headers (storage
# types through engine/api/) and core and util types, never a storage area's
# internals.
while IFS= read -r hit; do
  echo "$hit: the binding includes the engine's headers (engine/api/ for storage types) instead" >&2
  status=1
done < <(grep -rnE '^#include "(memtable|segment|wal|manifest|compaction|degree)/' python/src --include='*.h' --include='*.cc')
# The query side (query/, gql/) reads storage through the engine's access
# layer, which is the one walker of memtables and segments: it names no
# memtable or segment reader itself. These identifiers mark such a read:
# the memtable classes and their locks, the segment reader classes, and
# the functions that hand out a view's memtables and segments or a
# segment's reader. A comment may name them.
storage_readers='Memtable|ImmutableMemtable|MemtableHandle|MemtableReadLock|MemtableWriteLock'
storage_readers+='|SegmentReader|SegmentReaderHandle|SegmentReadSource|LoadedSegment'
storage_readers+='|frozen_memtables|segment_readers|segment_read_source|loaded_segment_of|loaded_segments'
storage_readers+='|active_memtable'

# Reports each line of the query side that uses one of `names` (a regex of
# identifiers) followed by what `after` matches, outside a comment, as
# `what`.
report_query_side_uses() {
  local names=$1 after=$2 what=$3 hit file rest line code
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    code=${rest#*:}
    code=${code%%//*}
    if [[ $code =~ (^|[^A-Za-z0-9_])($names)$after ]]; then
      echo "$file:$line: ${BASH_REMATCH[2]} $what" >&2
      status=1
    fi
  done < <(grep -rnwE "$names" src/query src/gql --include='*.h' --include='*.cc' 2>/dev/null || true)
}
report_query_side_uses "$storage_readers" '([^A-Za-z0-9_]|$)' \
  "reads memtables or segments directly (use an engine/access function)"

# Nor does it call the access layer's per-source functions, which read one
# memtable or one segment: the loop over a view's sources stays in
# engine/access, behind its view-wide functions. They are the functions of
# engine/access's headers whose first parameter is one memtable or segment,
# and the two walks that hand their caller one source at a time.
per_source=$(cat src/engine/access/*.h 2>/dev/null | tr '\n' ' ' |
  grep -oE '[A-Za-z_][A-Za-z0-9_]*\(\s*const (SegmentReaderHandle|Memtable|ImmutableMemtable|LoadedSegment|SegmentReader)&' |
  sed -E 's/\(.*//' | sort -u | paste -sd'|' || true)
per_source+="${per_source:+|}sum_memtables|walk_sources_for_batch"
report_query_side_uses "$per_source" '[[:space:]]*\(' \
  "reads one memtable or segment (use engine/access's view-wide function)"
exit $status

#!/usr/bin/env bash
# Fails when a file of src/ includes a header of a higher area: dependencies
# between areas only go downward. The order below is the one place that
# states it; a new area is added here when its first file lands. A file in a
# subfolder of an area (src/query/plan/..., src/engine/access/...) belongs to
# that area. Also fails when the query side (query/, gql/) includes a
# memtable or segment header (it reads storage only through the engine's
# access layer), when engine or binding code includes TBB itself, and when
# the binding includes a storage area's header instead of the engine's.
#
# With an argument, checks that tree instead of this repository's (a copy
# with a planted include, in the tests).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Bottom first. An area may include its own headers and those of any area
# before it in this list.
order=(util core index stats vector schema memtable degree wal manifest segment compaction engine graph query scrub gql)

declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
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
  fi
done < <(grep -rnE '^#include "[^"]+/' src --include='*.h' --include='*.cc')

# TBB is reached only through util/parallel.h and the CPU pool, which keep a
# forked child off TBB's copied state.
while IFS= read -r hit; do
  echo "$hit: use util/parallel.h instead of TBB directly" >&2
  status=1
done < <(grep -rnE '^#include <(tbb|oneapi)/' src python/src --include='*.h' --include='*.cc' |
         grep -vE '^src/util/(cpu_pool|parallel)\.(h|cc):')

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
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  code=${rest#*:}
  code=${code%%//*}
  if [[ $code =~ (^|[^A-Za-z0-9_])($storage_readers)([^A-Za-z0-9_]|$) ]]; then
    echo "$file:$line: ${BASH_REMATCH[2]} reads memtables or segments directly (use an engine/access function)" >&2
    status=1
  fi
done < <(grep -rnwE "$storage_readers" src/query src/gql --include='*.h' --include='*.cc' 2>/dev/null || true)
exit $status

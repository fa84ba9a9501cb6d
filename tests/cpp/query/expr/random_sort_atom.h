// Random sort atoms of every kind for the cursor fuzz tests: lists and maps
// nest at most a few levels, paths are well formed.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "query/expr/sort_atom.h"

namespace velstrand::query {

// Draws one atom and calls itself for the elements of lists and maps. Only cases 8 and up nest,
// and beyond depth 3 the draw is limited to 0 through 7, so at most four containers lie inside one
// another.
inline CursorSortAtom random_sort_atom(std::mt19937& rng, int depth = 0) {
  switch (rng() % (depth > 3 ? 8 : 10)) {
    case 0: return CursorSortAtom::null();
    case 1: return CursorSortAtom::boolean(rng() % 2);
    // Subtracting 2^30 from a 32-bit draw yields negative numbers as well as positive ones.
    case 2: return row_value_order_atom(RowValue::int64(static_cast<int64_t>(rng()) - (1 << 30))).value();
    case 3: return CursorSortAtom::string(std::string(rng() % 4, static_cast<char>('a' + rng() % 26)));
    case 4: return CursorSortAtom::bytes(Bytes(rng() % 3, static_cast<uint8_t>(rng())));
    case 5: return CursorSortAtom::node_id(rng());
    case 6: return CursorSortAtom::edge_id(uint64_t{rng()} << 32);
    case 7: {
      const size_t hops = rng() % 3;
      // A path with h edges needs h + 1 nodes, so zero hops still leaves one node. All nodes of a
      // path repeat one id, as do its edges.
      std::vector<NodeId> nodes(hops + 1, rng());
      std::vector<EdgeId> edges(hops, rng());
      return CursorSortAtom::path(std::move(nodes), std::move(edges));
    }
    case 8: {
      SortAtomList l;
      for (size_t i = rng() % 3; i > 0; --i) l.push_back(random_sort_atom(rng, depth + 1));
      return CursorSortAtom::list(std::move(l));
    }
    default: {
      SortAtomMap m;
      // The letter follows from i, so no key repeats within a map.
      for (size_t i = rng() % 3; i > 0; --i) m.emplace_back(std::string(1, static_cast<char>('a' + i)), random_sort_atom(rng, depth + 1));
      return CursorSortAtom::map(std::move(m));
    }
  }
}

}  // namespace velstrand::query

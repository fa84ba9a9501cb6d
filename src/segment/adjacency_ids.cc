// The ids of an adjacency posting without its weight: the edge, the neighbour
// and the validity interval, for searches that count hops.
#include "segment/adjacency_ids.h"

namespace velstrand {

Result<std::pair<AdjacencyLink, uint64_t>> decode_adjacency_link_checked(PayloadBytes p, uint64_t at,
                                                                         EdgeId previous) {
  const auto [posting, next] = VS_TRY(decode_adjacency_posting_checked(p, at, previous));
  return std::pair{AdjacencyLink{posting.edge_id, posting.neighbour, posting.valid_from, posting.valid_to}, next};
}

}  // namespace velstrand

// EdgeDirection: which edges of a node a graph read follows (Outgoing,
// Incoming or Both), as the neighbour, traversal, degree and path reads
// take it.
#pragma once

#include "memtable/memtable.h"

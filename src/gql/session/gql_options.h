// The call options now live with the parser, the first stage that reads
// them; this header keeps the files that still name the old path building.
#pragma once

#include "gql/syntax/gql_options.h"

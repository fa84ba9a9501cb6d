// Parameters as slots of a lowered read. Most parameters pass through
// lowering untouched: the lowered request keeps the reference and its
// `params` map (a pipeline's, and each of its UNION branches' own copy),
// and normalization and pipeline compilation put the value in. Lowering
// reads a value itself only where a choice hangs on it (a pushdown, an
// identity, a type alternative, SKIP and LIMIT): it then
// notes that it did (note_gql_param_by_value), and a read lowered with one
// value stands only for that value. One such choice is common enough to be
// kept as a slot: a key lookup `elementKey(n) = $k` (or `{elementKey: $k}`)
// that took the value only as the key (note_gql_param_as_key). Any other
// non-empty text takes its place, in the node's key and in the note the
// explain shows, without lowering again (bind_gql_kept_read). A pipeline
// whose lowering made a CALL or EXISTS body has copies of the values in
// requests nested inside expressions: it stands for its own values alone
// (note_gql_nested_body).
//
// The notes go to the log a GqlParamUseLog opened on the calling thread;
// with none open (a mutation's read prefix, a test) they go nowhere.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/lower/read/gql_lower_read.h"
#include "gql/syntax/gql_options.h"

namespace velstrand::gql {

struct GqlParamUse {
  // Reads of the value that a choice of lowering hangs on.
  uint32_t by_value = 0;
  // The node aliases whose key lookup took the value as the key.
  std::vector<std::string> key_aliases;
};
struct GqlParamUses {
  std::map<std::string, GqlParamUse, std::less<>> params;
  // Lowering made a CALL or EXISTS body.
  bool nested_bodies = false;
};

// Records the uses of parameters into `uses` while it is open on this
// thread; the log opened before it takes over again when it closes.
class GqlParamUseLog {
 public:
  explicit GqlParamUseLog(GqlParamUses& uses);
  ~GqlParamUseLog();
  GqlParamUseLog(const GqlParamUseLog&) = delete;
  GqlParamUseLog& operator=(const GqlParamUseLog&) = delete;

 private:
  GqlParamUses* outer_;
};

void note_gql_param_by_value(std::string_view name);
// The value of `name`, read by value just before, went only into the key
// lookup of node `alias`: that read is taken back.
void note_gql_param_as_key(std::string_view name, std::string_view alias);
// A CALL or EXISTS body was lowered: a request of its own, with its own
// copy of the values.
void note_gql_nested_body();

// A lowered read as a statement cache keeps it: lowered with `values` (the
// referenced parameters of that call), and how lowering used each.
struct GqlKeptRead {
  GqlLoweredRead read;
  GqlParamMap values;
  GqlParamUses uses;
};

// The read `kept` stands for under the call's `params`: `same` when it is
// kept.read itself (every referenced value the one it was lowered with),
// else `bound`, its request and notes with the new key slots and
// parameters; neither when
// the read does not stand for these values (a value a choice hangs on
// differs, a key is not a non-empty text, a referenced parameter is
// missing, a pipeline has nested bodies, a key slot's old text is also a
// key its lowering took from elsewhere), and lowering must run again.
struct GqlBoundRead {
  bool same = false;
  std::optional<GqlGraphRowBinding> bound;
};
GqlBoundRead bind_gql_kept_read(const GqlKeptRead& kept, const GqlParamMap& params);

}  // namespace velstrand::gql

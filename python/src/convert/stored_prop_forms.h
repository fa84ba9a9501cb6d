// The variant tags of the stored property form (see core/prop_codec.h), for
// the binding's writers that put props into it without building a PropMap:
// a one-entry map from the variant name to the payload, and Null as the
// bare name.
#pragma once

#include <string_view>

#include "core/msgpack.h"
#include "util/bytes.h"

namespace velstrand::py::stored_form {

inline constexpr std::string_view kNull = "\xa4" "Null";
inline constexpr std::string_view kBool = "\x81\xa4" "Bool";
inline constexpr std::string_view kInt = "\x81\xa3" "Int";
inline constexpr std::string_view kFloat = "\x81\xa5" "Float";
inline constexpr std::string_view kString = "\x81\xa6" "String";
inline constexpr std::string_view kBytes = "\x81\xa5" "Bytes";
inline constexpr std::string_view kArray = "\x81\xa5" "Array";
inline constexpr std::string_view kMap = "\x81\xa3" "Map";

inline void put(MsgpackWriter& w, std::string_view s) {
  Bytes& out = w.buffer();
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace velstrand::py::stored_form

// A direct reader from the JSON text of a binary batch record's props to a
// property map, skipping the document tree of the general parser.
//
// It takes only the plain case: one object of null, booleans, strings,
// numbers, arrays and objects, nested a few dozen levels at most, with
// integers of up to 18 digits and floats that convert without going out of
// range. For such text the map is exactly what parse_json followed by
// json_map_to_props gives (a repeated key keeps its later value, "-0" is
// the integer 0, strings are checked UTF-8, \u escapes with their surrogate
// pairs are decoded). Anything else (an error of any kind, a top-level value
// that is no object, a longer integer, deeper nesting) is not handled: the
// caller then runs the general path, which gives the result or the exact
// error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "util/bytes.h"

namespace velstrand::py {

// The map, or nullopt when the text is not handled here.
std::optional<PropMap> json_object_to_props_fast(std::string_view text);

// The same plain case straight into the MessagePack form the log stores:
// the bytes encode_props_msgpack writes for the map above, with no PropMap
// built in between. It leaves to the map route what that route settles by a
// rule of its own (a repeated key keeps its later value) as well as all the
// reader above leaves. One encoder serves one thread; it keeps its scratch
// buffers from text to text.
class JsonPropsEncoder {
 public:
  // Appends the form of the JSON object `text` to `out` and returns its
  // entry count; nullopt, with `out` as it was, for text not taken here.
  std::optional<uint32_t> append(std::string_view text, Bytes& out);

  struct Scratch {
    // A map entry being written: where its key's form starts, the key's own
    // bytes, and just past its value.
    struct Entry {
      size_t at = 0;
      size_t key_at = 0;
      size_t key_len = 0;
      size_t end = 0;
    };
    // The entries of the maps being written, innermost last.
    std::vector<Entry> entries;
    Bytes reorder;
    Bytes header;
  };

 private:
  Scratch scratch_;
};

}  // namespace velstrand::py

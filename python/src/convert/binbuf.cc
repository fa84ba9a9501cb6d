// Readers of the binary batch buffers.
#include "convert/binbuf.h"

#include <fmt/format.h>

namespace velstrand::py {

std::unexpected<PyFail> BinBufCursor::truncated(size_t n) const {
  return value_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})",
                                 offset_, n, remaining()));
}

}  // namespace velstrand::py

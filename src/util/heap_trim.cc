/*
 * Calls malloc_trim with zero padding and ignores whether memory was released.
 */
#include "util/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velstrand {

void release_free_heap() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace velstrand

// Replaces the runtime's manifest copy from outside its owner, skipping the
// write that must come first: must not compile.
#include "engine/runtime/manifest_runtime.h"

namespace velstrand {

void forget_manifest(ManifestRuntime& manifest) { manifest.current_ = ManifestState{}; }

}  // namespace velstrand

// CatalogState: the catalogue of names and declarations the runtime works
// with beside the manifest: the label-token registry, the secondary-index
// runtime (the declarations and the catalogue built from them) and the
// dense-vector configuration. The registry and the index runtime are shared
// with the flush worker and publisher threads (hence shared pointers), and
// each guards what it holds with its own locks (lock order 4 and two leaves in ARCHITECTURE.md). Which
// registry and configuration the runtime holds is set by open; the index
// runtime is installed again from the manifest whenever the manifest's
// declarations change. Coordinator only for those transitions (runtime
// mutex held, or open with no coordinator).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "engine/indexes/secondary_index_catalog.h"
#include "engine/labels/label_registry.h"
#include "manifest/manifest_state.h"
#include "util/non_copyable.h"
#include "util/result.h"

namespace velstrand {

class CatalogState : NonCopyable {
 public:
  // The registry guards its tokens itself (mutex()), so a holder of the
  // runtime changes them through a const owner as well.
  LabelTokenRegistry& labels() const { return *labels_; }
  const std::shared_ptr<LabelTokenRegistry>& shared_labels() const { return labels_; }

  SecondaryIndexRuntime& indexes() const { return *indexes_; }
  const std::shared_ptr<SecondaryIndexRuntime>& shared_indexes() const { return indexes_; }

  // Fixed by the manifest open loaded; absent when no dense vectors are
  // configured.
  const std::optional<DenseVectorConfig>& dense_vector() const { return dense_vector_; }

  // Open: the registry loaded from the manifest, and the configuration.
  void install_labels(LabelTokens tokens) {
    labels_ = std::make_shared<LabelTokenRegistry>(std::move(tokens));
  }
  void install_dense_vector(std::optional<DenseVectorConfig> config) {
    dense_vector_ = std::move(config);
  }
  // The index runtime takes the declarations of `manifest`; on error it
  // keeps the ones it had.
  Result<void> install_indexes(const ManifestState& manifest) {
    return indexes_->install(manifest.secondary_indexes);
  }

 private:
  std::shared_ptr<LabelTokenRegistry> labels_ = std::make_shared<LabelTokenRegistry>();
  std::shared_ptr<SecondaryIndexRuntime> indexes_ = std::make_shared<SecondaryIndexRuntime>();
  std::optional<DenseVectorConfig> dense_vector_;
};

}  // namespace velstrand

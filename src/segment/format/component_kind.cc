// The vocabulary of segment components.
#include "segment/format/component_kind.h"

#include <array>

#include <fmt/format.h>

namespace velstrand {

namespace {

struct KindRow {
  std::string_view variant;
  ComponentContract contract;
};

constexpr ComponentRequirement R = ComponentRequirement::required();
constexpr ComponentRequirement O(uint8_t f) { return ComponentRequirement::optional(f); }

using enum TrustClass;
using enum ComponentStorage;

#define VS_KIND_ROW(name, ...) KindRow{#name, ComponentContract{__VA_ARGS__}},
// One row per ordinal, in the order of VS_COMPONENT_KINDS.
constexpr KindRow kKinds[] = {VS_COMPONENT_KINDS(VS_KIND_ROW)};
#undef VS_KIND_ROW
static_assert(std::size(kKinds) == kComponentKindCount);

}  // namespace

std::string_view component_kind_variant_name(ComponentKindCode code) {
  return kKinds[static_cast<size_t>(code)].variant;
}

std::string ComponentKind::to_string() const {
  auto name = component_kind_variant_name(code_);
  if (!has_index_id()) return std::string(name);
  return fmt::format("{} {{ index_id: {} }}", name, index_id_);
}

const ComponentContract& kind_contract(ComponentKindCode code) {
  return kKinds[static_cast<size_t>(code)].contract;
}

Result<std::optional<ComponentKind>> component_kind_from_tag(uint32_t kind_tag,
                                                             std::optional<uint64_t> index_id) {
  if (kind_tag == 0 || kind_tag > kComponentKindCount) return std::optional<ComponentKind>{};
  auto code = static_cast<ComponentKindCode>(kind_tag - 1);
  if (kind_code_has_index_id(code)) {
    if (!index_id) {
      return Err(EngineError::manifest(
          fmt::format("component kind tag {} requires index_id", kind_tag)));
    }
    return std::optional<ComponentKind>(ComponentKind(code, *index_id));
  }
  if (index_id) {
    return Err(EngineError::manifest(
        fmt::format("component kind tag {} does not accept index_id", kind_tag)));
  }
  return std::optional<ComponentKind>(ComponentKind(code));
}

Result<ComponentRequirement> requirement_from_tags(uint8_t requirement_tag, uint8_t fallback_tag) {
  switch (requirement_tag) {
    case kRequirementTagRequired:
      if (fallback_tag != 0) {
        return Err(EngineError::manifest("required component must use empty fallback tag"));
      }
      return ComponentRequirement::required();
    case kRequirementTagOptional:
      if (fallback_tag > kMaxFallbackTag) {
        return Err(EngineError::manifest(
            fmt::format("unknown component fallback tag {}", fallback_tag)));
      }
      return ComponentRequirement::optional(fallback_tag);
    default:
      return Err(EngineError::manifest(
          fmt::format("unknown component requirement tag {}", requirement_tag)));
  }
}

Result<TrustClass> trust_class_from_tag(uint8_t tag) {
  if (tag < 1 || tag > 8) {
    return Err(EngineError::manifest(fmt::format("unknown component trust class tag {}", tag)));
  }
  return static_cast<TrustClass>(tag - 1);
}

Result<SegmentBuildKind> build_kind_from_tag(uint8_t tag) {
  if (tag < 1 || tag > 4) {
    return Err(EngineError::manifest(
        fmt::format("unknown component manifest build kind tag {}", tag)));
  }
  return static_cast<SegmentBuildKind>(tag);
}

}  // namespace velstrand

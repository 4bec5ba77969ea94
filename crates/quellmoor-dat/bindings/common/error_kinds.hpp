// The names of DatError's kinds, as its debug rendering spells them, for the
// bindings that report a kind beside the text (the C status names, the
// Python exceptions' `kind`).
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "quellmoor_dat/error.hpp"

namespace quellmoor_dat::bindings {

// In the order of DatError::Payload's alternatives.
// clang-format off
inline constexpr std::array<std::string_view, 13> kDatErrorKindNames = {
    "Io", "BinRead", "NotFound", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
    "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed", "PathError",
    "Other", "ArchiveChanged"};
// clang-format on
static_assert(kDatErrorKindNames.size() == std::variant_size_v<DatError::Payload>);

[[nodiscard]] inline std::string_view kind_name(const DatError& error) {
  return kDatErrorKindNames[error.payload().index()];
}

}  // namespace quellmoor_dat::bindings

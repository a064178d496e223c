#include "engine/gap_selection.h"

namespace sparsik {

namespace {

// The rule over the marks `present(k)` says are there.
template <typename Present>
std::uint32_t selectPresent(std::span<const double> position, std::span<std::uint8_t> keep,
                            double minGap, Present present) {
  std::uint32_t kept = 0;
  double last = 0.0;
  for (std::size_t k = 0; k < position.size(); ++k) {
    if (!present(k)) continue;
    // The difference, not last + minGap: every kept gap then measures at least minGap.
    if (kept == 0 || position[k] - last >= minGap) {
      keep[k] = 1;
      last = position[k];
      ++kept;
    }
  }
  return kept;
}

}  // namespace

std::uint32_t selectMinGap(std::span<const double> position, std::span<std::uint8_t> keep,
                           double minGap) {
  return selectPresent(position, keep, minGap, [](std::size_t) { return true; });
}

std::uint32_t selectMinGap(std::span<const double> position, std::span<const std::uint8_t> missing,
                           std::span<std::uint8_t> keep, double minGap) {
  return selectPresent(position, keep, minGap,
                       [missing](std::size_t k) { return missing[k] == 0; });
}

}  // namespace sparsik

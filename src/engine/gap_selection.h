// The minimum-gap rule, the one of PLINK's --bp-space: which SNPs of one block stay.
#pragma once

#include <cstdint>
#include <span>

namespace sparsik {

/// Keeps the first mark of a block, then each next mark whose distance from the last kept one,
/// position - last kept position, is at least `minGap` (ties are kept). A position below the
/// last kept one is never kept and does not move the reference, so unsorted input is walked as
/// it stands; 0 is a position like any other. Sets `keep` (clear on entry) on the kept marks
/// and returns how many were kept.
std::uint32_t selectMinGap(std::span<const double> position, std::span<std::uint8_t> keep,
                           double minGap);

/// The same rule over the marks not flagged in `missing`: a missing mark is never kept and is
/// passed over as if absent (for interpolated positions, whose missing flag is separate).
std::uint32_t selectMinGap(std::span<const double> position, std::span<const std::uint8_t> missing,
                           std::span<std::uint8_t> keep, double minGap);

}  // namespace sparsik

// The written format of a record, shared by the writer and the text the survey keeps.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/record_reader.h"

namespace sparsik {

/// Writes `record` in the written format to `out` (anything with write(std::string_view) and
/// put(char)): its `fieldCount` fields joined by tabs, or the SNP name alone with `namesOnly`,
/// then a line feed. A non-empty `fieldThree` stands in for the genetic distance as read.
template <typename Out>
void writeRecord(Out& out, const MapRecord& record, int fieldCount, bool namesOnly,
                 std::string_view fieldThree) {
  if (namesOnly) {
    out.write(record.field[1]);
  } else {
    out.write(record.field[0]);
    for (std::size_t f = 1; f < static_cast<std::size_t>(fieldCount); ++f) {
      out.put('\t');
      out.write(f == 2 && !fieldThree.empty() ? fieldThree : record.field[f]);
    }
  }
  out.put('\n');
}

}  // namespace sparsik

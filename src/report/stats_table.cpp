#include "report/stats_table.h"

#include "engine/output_file.h"

namespace sparsik {

std::string statsTableText(const ThinningJob& job) {
  (void)job;
  return {};
}

void writeStatsTable(const ThinningJob& job, const std::string& path) {
  OutputFile out(path);
  out.write(statsTableText(job));
  out.close();
}

}  // namespace sparsik

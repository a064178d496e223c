#include "report/plot.h"

#include "engine/output_file.h"

namespace sparsik {

void writePlot(const ThinningJob& job, const std::string& path) {
  (void)job;
  OutputFile out(path);
  out.write("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  out.close();
}

}  // namespace sparsik

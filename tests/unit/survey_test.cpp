#include <gtest/gtest.h>

#include <string>

#include "engine/thinning_job.h"
#include "test_files.h"

namespace sparsik {
namespace {

struct SurveyCase {
  const char* name;
  std::string content;
  bool useBasePairs;
  std::uint32_t totalSnps;
  double totalLength;
  std::uint32_t missing;
  bool outOfOrder;
};

ThinningJob surveyed(const std::string& path, bool useBasePairs,
                     std::string_view inputName = "in.map") {
  ThinningJob job(std::string(inputName), "out.map", 2.4, useBasePairs, false);
  MapSource source = MapSource::open(path);
  job.detectBimFormat(source.compression());
  job.surveyMap(std::move(source));
  return job;
}

const std::string kFiveRecords =
    "1 a 0.5 100\n1 b 1.5 200\n2 c 0.2 300\n2 d 2.0 400\n3 e 0.1 500\n";

TEST(SurveyMap, CountsAndTotalLength) {
  const SurveyCase cases[] = {
      {"empty", "", false, 0, 0, 0, false},
      {"white space only", " \n\t\n", true, 0, 0, 0, false},
      {"five records, cM", kFiveRecords, false, 5, 3.5, 0, false},
      {"five records, base pairs", kFiveRecords, true, 5, 800, 0, false},
      {"no final line break, cM", kFiveRecords.substr(0, kFiveRecords.size() - 1), false, 4, 1.5, 0,
       false},
      {"no final line break, base pairs", kFiveRecords.substr(0, kFiveRecords.size() - 1), true, 4,
       300, 0, false},
      {"spaces after the last record", kFiveRecords.substr(0, kFiveRecords.size() - 1) + "  ",
       false, 5, 3.5, 0, false},
      {"one chromosome", "1 a 0.5 100\n1 b 1.5 200\n", true, 2, 0, 0, false},
      {"labels 1 1 2 1, cM", "1 a 0.5 10\n1 b 1.5 20\n2 c 0.7 30\n1 d 0.9 40\n", false, 4, 2.2, 0,
       false},
      {"labels 1 1 2 1, base pairs", "1 a 0.5 10\n1 b 1.5 20\n2 c 0.7 30\n1 d 0.9 40\n", true, 4,
       70, 0, false},
      {"NA adds nothing, counts as missing", "1 a 0.5 10\n1 b NA 20\n2 c 0.7 30\n", false, 3, 0, 1,
       false},
      {"a decrease within a chromosome", "1 a 0.5 1\n1 b 0.3 2\n", false, 2, 0, 0, true},
      {"a decrease across a change", "1 a 0.5 1\n2 b 0.3 2\n", false, 2, 0.5, 0, false},
      {"equal positions", "1 a 0.5 1\n1 b 0.5 2\n", false, 2, 0, 0, false},
      {"a missing position is passed over: 5 0 3", "1 a 5 1\n1 b 0 2\n1 c 3 3\n", false, 3, 0, 1,
       true},
      {"a missing position is passed over: 5 0 7", "1 a 5 1\n1 b 0 2\n1 c 7 3\n", false, 3, 0, 1,
       false},
      {"the file's first position below -1", "1 a -5 1\n", false, 1, 0, 0, true},
      {"a later chromosome's first position below -1", "1 a 1 1\n2 b -5 2\n", false, 2, 1, 0,
       false},
      {"a later chromosome: missing, then below -1", "1 a 1 1\n2 b 0 2\n2 c -5 3\n", false, 3, 1, 1,
       true},
  };
  testing::TempDir dir;
  for (const SurveyCase& c : cases) {
    const ThinningJob job = surveyed(dir.write("in.map", c.content), c.useBasePairs);
    EXPECT_EQ(job.totalSnps, c.totalSnps) << c.name;
    EXPECT_DOUBLE_EQ(job.totalLength, c.totalLength) << c.name;
    EXPECT_EQ(job.missingCount, c.missing) << c.name;
    EXPECT_EQ(job.outOfOrder, c.outOfOrder) << c.name;
  }
}

TEST(SurveyMap, BlocksAndRecurringNames) {
  testing::TempDir dir;
  const ThinningJob job = surveyed(
      dir.write("in.map", "1 a 1 1\n01 b 1 1\n2 c 1 1\n1 d 1 1\n2 e 1 1\n1 f 1 1\n"), false);
  ASSERT_EQ(job.blocks.size(), 6u);
  EXPECT_EQ(job.chromosomeNames, (std::vector<std::string>{"1", "01", "2"}));
  EXPECT_EQ(job.recurringNames, (std::vector<std::uint32_t>{0, 2}));  // "1" recurs before "2"
  EXPECT_EQ(job.keptPositions.at("1").blockIndices, (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_EQ(job.keptPositions.begin()->first, "01");  // byte-wise key order
}

TEST(DetectBimFormat, SixFieldsByName) {
  const std::tuple<const char*, Compression, bool> cases[] = {
      {"x.bim", Compression::none, true},      {"x.BIM", Compression::none, true},
      {"x.Bim", Compression::none, true},      {"x.bIm", Compression::none, true},
      {"x.bim.txt", Compression::none, false}, {"x.map", Compression::none, false},
      {"bim", Compression::none, false},       {"x.bim.gz", Compression::none, false},
      {"x.bim.gz", Compression::gzip, true},   {"x.BIM.ZST", Compression::zstd, true},
      {"x.bim.bgz", Compression::gzip, true},  {"x.map.gz", Compression::gzip, false},
      {"x.bim", Compression::gzip, true},
  };
  for (const auto& [name, compression, expected] : cases) {
    ThinningJob job(name, "out", 2.4, false, false);
    job.detectBimFormat(compression);
    EXPECT_EQ(job.isBim, expected) << name;
  }
}

}  // namespace
}  // namespace sparsik

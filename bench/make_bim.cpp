// Writes a synthetic PLINK 1 fileset (.bim, .fam, .bed) for the benchmarks: N variants over the
// 22 autosomes, one sample.
//
//   make_bim [-n N] [--seed S] PREFIX      writes PREFIX.bim, PREFIX.fam and PREFIX.bed
//
// The variants are shared among the chromosomes in proportion to their lengths in base pairs
// (GRCh37), with clustered gaps; the centromere and the short arm of the acrocentric
// chromosomes hold none. The genetic distance follows a recombination map made of
// 500 kb segments of random rate, scaled to each chromosome's length in cM, and is written with
// 6 decimals; it never reads as 0 (missing). Names are rsIDs or chr:pos:a1:a2 identifiers; the
// two alleles are distinct bases. For 20,000,000 variants the .bim holds about 818 MB.
//
// The output depends only on N and the seed: the random numbers come from splitmix64 and are
// shaped with plain IEEE arithmetic only (no floating-point library functions; ISO C++ mode,
// -std=c++20, does not fuse multiply-adds), so every machine writes the same bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "splitmix.h"

namespace {

struct Chromosome {
  std::int64_t length;    // bp
  double centiMorgans;    // sex-averaged genetic length
  std::int64_t firstBp;   // where the markers begin (past the short arm of acrocentrics)
  std::int64_t gapStart;  // centromere: no markers in [gapStart, gapEnd)
  std::int64_t gapEnd;
};

constexpr std::int64_t kMb = 1000000;

// GRCh37 lengths, approximate genetic lengths and centromere gaps.
constexpr std::array<Chromosome, 22> kChromosomes = {{
    {249250621, 278.1, 10583, 121 * kMb, 142 * kMb},
    {243199373, 263.4, 10583, 90 * kMb, 96 * kMb},
    {198022430, 224.6, 60069, 87 * kMb, 94 * kMb},
    {191154276, 213.9, 10005, 48 * kMb, 52 * kMb},
    {180915260, 209.2, 10143, 46 * kMb, 50 * kMb},
    {171115067, 194.2, 63853, 58 * kMb, 62 * kMb},
    {159138663, 187.7, 14808, 58 * kMb, 62 * kMb},
    {146364022, 169.8, 11740, 43 * kMb, 48 * kMb},
    {141213431, 168.2, 10163, 47 * kMb, 66 * kMb},
    {135534747, 172.2, 60494, 39 * kMb, 42 * kMb},
    {135006516, 160.6, 61395, 51 * kMb, 55 * kMb},
    {133851895, 175.9, 60181, 34 * kMb, 38 * kMb},
    {115169878, 131.1, 19020095, 0, 0},
    {107349540, 125.6, 19000017, 0, 0},
    {102531392, 132.1, 20000041, 0, 0},
    {90354753, 133.8, 60086, 35 * kMb, 46 * kMb},
    {81195210, 128.7, 6, 22 * kMb, 25 * kMb},
    {78077248, 117.7, 10083, 15 * kMb, 18 * kMb},
    {59128983, 108.0, 60842, 24 * kMb, 28 * kMb},
    {63025520, 108.1, 60343, 26 * kMb, 30 * kMb},
    {48129895, 62.4, 9411193, 0, 0},
    {51304566, 74.1, 16050075, 0, 0},
}};

constexpr std::int64_t kSegmentBp = 500000;

// Share of names written as chr:pos:a1:a2 rather than as rsIDs, in 1/1000.
constexpr std::uint64_t kPositionalNamesPerMille = 765;

using Random = sparsik::bench::SplitMix64;

// Buffered writer over stdio with checked writes.
class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) die("cannot create " + path_);
    buffer_.reserve(kCapacity);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void text(std::string_view s) {
    if (buffer_.size() + s.size() > kCapacity) flush();
    buffer_.append(s);
  }
  void byte(char c) {
    if (buffer_.size() == kCapacity) flush();
    buffer_.push_back(c);
  }
  void integer(std::int64_t v) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, v);
    text(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }
  // A non-negative value in millionths, written with exactly 6 decimals.
  void fixed6(std::int64_t millionths) {
    integer(millionths / 1000000);
    char decimals[8] = {'.'};
    std::int64_t rest = millionths % 1000000;
    for (int i = 6; i >= 1; --i) {
      decimals[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    text(std::string_view(decimals, 7));
  }
  void close() {
    flush();
    if (std::fclose(file_) != 0) die("cannot write " + path_);
    file_ = nullptr;
  }

 private:
  static constexpr std::size_t kCapacity = std::size_t{8} << 20;

  [[noreturn]] static void die(const std::string& message) {
    std::fprintf(stderr, "make_bim: %s\n", message.c_str());
    std::exit(1);
  }
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      die("cannot write " + path_);
    buffer_.clear();
  }

  std::string path_;
  std::FILE* file_;
  std::string buffer_;
};

// Cumulative genetic distance (in millionths of a cM) at each segment boundary of one chromosome,
// from a random rate per segment scaled so that the whole chromosome spans its genetic length.
std::vector<double> recombinationMap(const Chromosome& c, Random& random) {
  const std::size_t segments = static_cast<std::size_t>(c.length / kSegmentBp + 1);
  std::vector<double> rate(segments);
  for (std::size_t s = 0; s < segments; ++s) {
    const std::int64_t begin = static_cast<std::int64_t>(s) * kSegmentBp;
    const bool centromere = begin + kSegmentBp > c.gapStart && begin < c.gapEnd;
    // A product of uniforms: many cold segments, a few hot ones.
    const double u = random.uniform() * random.uniform() * random.uniform();
    rate[s] = centromere ? 0.01 : 0.15 + 7.0 * u;
  }
  double total = 0;
  for (double r : rate) total += r;
  std::vector<double> cumulative(segments + 1, 0.0);
  const double scale = c.centiMorgans * 1e6 / total;
  for (std::size_t s = 0; s < segments; ++s) cumulative[s + 1] = cumulative[s] + rate[s] * scale;
  return cumulative;
}

std::int64_t geneticMillionths(const std::vector<double>& cumulative, std::int64_t bp) {
  const std::size_t s = std::min(static_cast<std::size_t>(bp / kSegmentBp), cumulative.size() - 2);
  const double within = static_cast<double>(bp - static_cast<std::int64_t>(s) * kSegmentBp) /
                        static_cast<double>(kSegmentBp);
  const double value = cumulative[s] + (cumulative[s + 1] - cumulative[s]) * within;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(value + 0.5));
}

int usage() {
  std::fprintf(stderr, "usage: make_bim [-n N] [--seed S] PREFIX\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t count = 20000000;
  std::uint64_t seed = 20240601;
  std::string prefix;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "-n" || arg == "--seed") && i + 1 < argc) {
      const std::string_view value = argv[++i];
      std::uint64_t v = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (error != std::errc() || end != value.data() + value.size()) return usage();
      (arg == "-n" ? count : seed) = v;
    } else if (prefix.empty() && !arg.empty() && arg[0] != '-') {
      prefix = arg;
    } else {
      return usage();
    }
  }
  if (prefix.empty() || count < kChromosomes.size()) return usage();

  std::int64_t genomeBp = 0;
  for (const Chromosome& c : kChromosomes) genomeBp += c.length;

  Random random(seed);
  Writer bim(prefix + ".bim");
  Writer bed(prefix + ".bed");
  bed.text(std::string_view("\x6c\x1b\x01", 3));  // PLINK 1 binary, variant-major
  constexpr char kBases[] = {'A', 'C', 'G', 'T'};

  std::uint64_t written = 0;
  for (std::size_t k = 0; k < kChromosomes.size(); ++k) {
    const Chromosome& c = kChromosomes[k];
    const std::int64_t chromosome = static_cast<std::int64_t>(k + 1);
    // Markers in proportion to length; the last chromosome takes the rounding remainder.
    const std::uint64_t markers = k + 1 == kChromosomes.size()
                                      ? count - written
                                      : static_cast<std::uint64_t>(static_cast<double>(count) *
                                                                   static_cast<double>(c.length) /
                                                                   static_cast<double>(genomeBp));
    const std::vector<double> cumulative = recombinationMap(c, random);
    const std::int64_t usable = c.length - c.firstBp - (c.gapEnd - c.gapStart);
    // Mean gap so that the markers end a little before the end of the chromosome.
    const double meanGap = 0.995 * static_cast<double>(usable) / static_cast<double>(markers);

    std::int64_t bp = c.firstBp;
    for (std::uint64_t m = 0; m < markers; ++m) {
      if (m > 0) {
        // 1 + 4 (meanGap - 1) u1 u2 has mean meanGap and clusters the markers.
        const double u = random.uniform() * random.uniform();
        bp += 1 + static_cast<std::int64_t>(4.0 * (meanGap - 1.0) * u);
        if (bp >= c.gapStart && bp < c.gapEnd) bp += c.gapEnd - c.gapStart;
      }
      const std::uint64_t alleles = random.below(12);
      const char a1 = kBases[alleles / 3];
      const char a2 = kBases[(alleles / 3 + 1 + alleles % 3) % 4];

      bim.integer(chromosome);
      bim.byte('\t');
      if (random.below(1000) < kPositionalNamesPerMille) {
        bim.integer(chromosome);
        bim.byte(':');
        bim.integer(bp);
        bim.byte(':');
        bim.byte(a1);
        bim.byte(':');
        bim.byte(a2);
      } else {
        bim.text("rs");
        bim.integer(static_cast<std::int64_t>(1 + random.below(1500000000)));
      }
      bim.byte('\t');
      bim.fixed6(geneticMillionths(cumulative, bp));
      bim.byte('\t');
      bim.integer(bp);
      bim.byte('\t');
      bim.byte(a1);
      bim.byte('\t');
      bim.byte(a2);
      bim.byte('\n');

      // One sample: two bits per variant in the low bits of one byte (00, 10 or 11; 01 would
      // be missing).
      static constexpr char kGenotypes[] = {0x0, 0x2, 0x3};
      bed.byte(kGenotypes[random.below(3)]);
    }
    written += markers;
  }
  bim.close();
  bed.close();

  Writer fam(prefix + ".fam");
  fam.text("FAM1\tIND1\t0\t0\t0\t-9\n");
  fam.close();
  std::printf("%s.bim: %llu variants\n", prefix.c_str(), static_cast<unsigned long long>(written));
  return 0;
}

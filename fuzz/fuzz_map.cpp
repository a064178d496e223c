// The whole program on arbitrary map files: every run ends with status 0 or 1 and does not
// crash or hang, a run that ends with 0 has written its output file, and a compressed or piped
// input gives the same status and the same written files as its content in a plain file.
//
// Input layout: the first byte picks one of the command lines below. A command line with an
// option value taken from the input ("@v") reads it from the following bytes up to the first
// newline (at most kMaxValueLength bytes, the newline dropped); the rest of the input is the
// content of the map file. The content goes to a plain file, a gzip or Zstandard file made
// from it, or a pipe.
//
// The runs take place in a private temporary directory, made at the first run and removed at
// exit: it is the current directory during each run, since the program writes its side files
// there, and the previous one is restored after it, so that libFuzzer's relative corpus paths
// keep working (a crash inside a run leaves the current directory in the temporary one: give
// libFuzzer an absolute -artifact_prefix). Standard output goes to /dev/null unless
// SPARSIK_FUZZ_STDOUT is set.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/command_line.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxValueLength = 40;
// The most content a pipe is given: less than a pipe's buffer holds.
constexpr std::size_t kMaxPipedLength = 60000;

enum class Delivery { plain, gzip, zstd, pipe };

struct CommandSetup {
  std::vector<std::string_view> arguments;  ///< "@in": the input's path; "@v": the value
  const char* inputName;                    ///< for a pipe, only left out of the comparison
  Delivery delivery;
};

// The name a compressed or piped input is also run under as a plain file: the two runs must
// end alike and write the same files.
const char* plainTwinName(const CommandSetup& setup) {
  switch (setup.delivery) {
    case Delivery::gzip:
      return "in.map";  // in.map.gz
    case Delivery::zstd:
      return "in.bim";  // in.bim.zst
    case Delivery::pipe:
      return "in.map";
    case Delivery::plain:
      break;
  }
  return nullptr;
}

const std::array<CommandSetup, 16> kSetups = {{
    {{"-so", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-so", "-b", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-so", "-s", "3", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-so", "-n", "@in", "out.txt"}, "in.map", Delivery::plain},
    {{"-so", "@in", "out.bim"}, "in.bim", Delivery::plain},
    {{"-so", "-b", "-s", "3", "@in", "out.bim"}, "in.BIM", Delivery::plain},
    {{"@in", "out.map"}, "in.map", Delivery::plain},
    {{"-t", "@v", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-b", "@v", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-s", "@v", "@in", "out.map"}, "in.map", Delivery::plain},
    {{"-p", "@v", "-b", "@in", "out.map"}, "in.bim", Delivery::plain},
    {{"--plot", "p.svg", "--stats", "s.tsv", "-t", "@v", "@in", "out.map"},
     "in.map",
     Delivery::plain},
    {{"-so", "@in", "out.map"}, "in.map.gz", Delivery::gzip},
    {{"-n", "-s", "@v", "@in", "out.map"}, "in.bim.zst", Delivery::zstd},
    {{"-so", "-p", "@v", "@in", "out.map"}, "in.pipe", Delivery::pipe},
    {{"-so", "--stats", "in.map", "@in", "out.map"}, "in.map", Delivery::plain},
}};

[[noreturn]] void fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "fuzz_map: %s\n", message.c_str());
  std::abort();
}

// The private working directory.
class WorkDirectory {
 public:
  WorkDirectory() : home_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "sparsik-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary directory");
    path_ = pattern;
    if (std::getenv("SPARSIK_FUZZ_STDOUT") == nullptr) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) fail("cannot send standard output away");
      ::close(null);
    }
  }
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  // Empties the directory and makes it current.
  void enter() const {
    for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
    fs::current_path(path_);
  }
  void leave() const { fs::current_path(home_); }

  // The files in the directory but `except`, by name, with their content.
  std::map<std::string, std::string> files(const std::string& except) const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name == except) continue;
      std::ifstream file(entry.path(), std::ios::binary);
      found[name].assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return found;
  }

 private:
  fs::path home_;
  fs::path path_;
};

void writeFile(const char* name, const void* bytes, std::size_t size) {
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) fail(std::string("cannot create ") + name);
  if (size > 0 && std::fwrite(bytes, 1, size, file) != size) fail("cannot write the input");
  if (std::fclose(file) != 0) fail("cannot write the input");
}

std::vector<unsigned char> gzipped(std::string_view content) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fail("cannot start the gzip encoder");
  }
  std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(content.size())) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("gzip encoding failed");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::vector<unsigned char> zstdCompressed(std::string_view content) {
  std::vector<unsigned char> out(ZSTD_compressBound(content.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  if (ZSTD_isError(size)) fail("Zstandard encoding failed");
  out.resize(size);
  return out;
}

bool beginsWithCompressionMagic(std::string_view content) {
  return content.starts_with("\x1f\x8b") || content.starts_with("\x28\xb5\x2f\xfd");
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view end = text.substr(text.size() - suffix.size());
  return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

std::string_view withoutCompressionSuffix(std::string_view name) {
  for (std::string_view suffix : {".gz", ".bgz", ".zst"}) {
    if (endsWithIgnoringCase(name, suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

// The records of `content` as the program writes them (fields joined by tabs, or the SNP name
// alone), read by the plain rule: tokens are maximal runs of bytes other than the six
// white-space bytes, a record is the next `fieldCount` tokens, and a token that the input ends
// in (no white space after it) ends the reading with its record unread.
std::vector<std::string> referenceRecords(std::string_view content, int fieldCount,
                                          bool namesOnly) {
  const auto isSpace = [](char c) {
    return c == ' ' || (static_cast<unsigned char>(c) >= 9 && static_cast<unsigned char>(c) <= 13);
  };
  std::vector<std::string> records;
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  for (;;) {
    while (i < content.size() && isSpace(content[i])) ++i;
    const std::size_t start = i;
    while (i < content.size() && !isSpace(content[i])) ++i;
    if (i == content.size()) break;
    fields.push_back(content.substr(start, i - start));
    if (fields.size() == static_cast<std::size_t>(fieldCount)) {
      std::string line(namesOnly ? fields[1] : fields[0]);
      for (std::size_t f = 1; !namesOnly && f < fields.size(); ++f) {
        line += '\t';
        line += fields[f];
      }
      records.push_back(std::move(line));
      fields.clear();
    }
  }
  return records;
}

// The output of a run that ended with 0: its lines are records of the input in file order, the
// first record (always kept: every block keeps its first SNP) among them.
void checkWrittenRecords(std::string_view content, int fieldCount, bool namesOnly,
                         const std::string& outputPath) {
  const std::vector<std::string> records = referenceRecords(content, fieldCount, namesOnly);
  std::ifstream file(outputPath, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!written.empty() && written.back() != '\n') fail("the output does not end in a newline");
  if (records.empty() && !written.empty()) fail("a map without records gave a written line");
  std::size_t next = 0;  // the first record a written line may still be
  std::size_t lineCount = 0;
  for (std::size_t at = 0; at < written.size(); ++lineCount) {
    const std::size_t end = written.find('\n', at);
    const std::string_view line(written.data() + at, end - at);
    if (lineCount == 0 && line != records.front()) {
      fail("the first written line \"" + std::string(line) + "\" is not the first record \"" +
           records.front() + "\"");
    }
    while (next < records.size() && records[next] != line) ++next;
    if (next == records.size()) {
      fail("written line " + std::to_string(lineCount + 1) + " \"" + std::string(line) +
           "\" is not a later record of the input");
    }
    ++next;
    at = end + 1;
  }
  if (!records.empty() && lineCount == 0) fail("a map with records gave an empty output");
}

// What one run of the program did.
struct Outcome {
  int status = 0;
  std::map<std::string, std::string> files;  ///< what it left in the directory, but the input
};

// Runs the program with `setup`'s arguments on `content`, delivered as `delivery` under
// `inputName`, in the emptied work directory.
Outcome runOnce(const WorkDirectory& work, const CommandSetup& setup, Delivery delivery,
                const char* inputName, const std::string& value, std::string_view content) {
  work.enter();
  std::string inputPath = inputName;
  int pipeReadEnd = -1;
  switch (delivery) {
    case Delivery::plain:
      writeFile(inputName, content.data(), content.size());
      break;
    case Delivery::gzip: {
      const std::vector<unsigned char> bytes = gzipped(content);
      writeFile(inputName, bytes.data(), bytes.size());
      break;
    }
    case Delivery::zstd: {
      const std::vector<unsigned char> bytes = zstdCompressed(content);
      writeFile(inputName, bytes.data(), bytes.size());
      break;
    }
    case Delivery::pipe: {
      // The content fits the pipe's buffer (see kMaxPipedLength), so it is written before the
      // program opens the pipe by its /proc name, and the pipe ends there.
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe");
      if (!content.empty() && ::write(ends[1], content.data(), content.size()) !=
                                  static_cast<ssize_t>(content.size())) {
        fail("cannot fill the pipe");
      }
      ::close(ends[1]);
      pipeReadEnd = ends[0];
      inputPath = "/proc/self/fd/" + std::to_string(pipeReadEnd);
      break;
    }
  }

  std::vector<std::string_view> arguments;
  for (std::string_view argument : setup.arguments) {
    if (argument == "@in") {
      arguments.emplace_back(inputPath);
    } else if (argument == "@v") {
      arguments.emplace_back(value);
    } else {
      arguments.push_back(argument);
    }
  }
  Outcome outcome;
  outcome.status = sparsik::runSparsik(arguments);
  std::fflush(stdout);
  if (pipeReadEnd >= 0) ::close(pipeReadEnd);

  if (outcome.status != 0 && outcome.status != 1) {
    fail("exit status " + std::to_string(outcome.status));
  }
  const sparsik::CommandLine commandLine = sparsik::walkArguments(arguments);
  if (outcome.status == 0 && commandLine.action == sparsik::CommandLine::Action::run) {
    // A run that thinned a map wrote its output; one that printed usage or help did not.
    if (!fs::exists(fs::path(commandLine.outputPath))) {
      fail("status 0 without the output file " + commandLine.outputPath);
    }
    const bool readsContent = commandLine.inputPath == inputPath &&
                              commandLine.outputPath != inputPath &&
                              (delivery != Delivery::plain || !beginsWithCompressionMagic(content));
    if (readsContent) {
      const std::string_view name = delivery == Delivery::gzip || delivery == Delivery::zstd
                                        ? withoutCompressionSuffix(inputPath)
                                        : std::string_view(inputPath);
      checkWrittenRecords(content, endsWithIgnoringCase(name, ".bim") ? 6 : 4,
                          commandLine.namesOnly, commandLine.outputPath);
    }
  }
  outcome.files = work.files(inputName);
  work.leave();
  return outcome;
}

std::string fileList(const std::map<std::string, std::string>& files) {
  std::string list;
  for (const auto& [name, bytes] : files) {
    list += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
  }
  return list.empty() ? " none" : list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const WorkDirectory work;

  const CommandSetup& setup = kSetups[data[0] % kSetups.size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string value;
  for (std::string_view argument : setup.arguments) {
    if (argument != "@v") continue;
    const std::size_t newline = rest.substr(0, kMaxValueLength + 1).find('\n');
    const std::size_t length =
        newline == std::string_view::npos ? std::min(rest.size(), kMaxValueLength) : newline;
    value = std::string(rest.substr(0, length));
    value = value.substr(0, value.find('\0'));  // an argument ends at a NUL byte
    rest.remove_prefix(newline == std::string_view::npos ? length : length + 1);
  }
  std::string_view content = rest;
  if (setup.delivery == Delivery::pipe) content = content.substr(0, kMaxPipedLength);

  const Outcome outcome = runOnce(work, setup, setup.delivery, setup.inputName, value, content);
  const char* twinName = plainTwinName(setup);
  // Plain content that looks compressed is decoded as such, unlike the same bytes compressed.
  if (twinName == nullptr || beginsWithCompressionMagic(content)) return 0;
  const Outcome plain = runOnce(work, setup, Delivery::plain, twinName, value, content);
  if (outcome.status != plain.status) {
    fail("status " + std::to_string(outcome.status) + " for the " +
         (setup.delivery == Delivery::pipe ? std::string("piped") : std::string(setup.inputName)) +
         " input, " + std::to_string(plain.status) + " for the plain file " + twinName);
  }
  if (outcome.files != plain.files) {
    fail(std::string("the files written differ from those of the plain file ") + twinName +
         ":\n  from the other input:" + fileList(outcome.files) +
         "\n  from the plain file:" + fileList(plain.files));
  }
  return 0;
}

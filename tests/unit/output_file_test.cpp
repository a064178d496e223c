// The output layer: files put in place whole or not at all, the signal cleanup, and the
// compressed encodings chosen by name.
#include "engine/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/bgzf_writer.h"
#include "engine/pending_files.h"
#include "engine/run_error.h"
#include "engine/zstd_writer.h"
#include "test_files.h"

namespace sparsik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A path that cannot be opened gives an empty string, the same as an empty file. On a FIFO the
// read goes on until the writing end is closed.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `directory`, sorted.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator promises no order, and the tests compare the result with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Text that is not too regular: records of a map with varying widths.
std::string sampleText(std::size_t records) {
  std::string text;
  std::uint64_t x = 12345;
  for (std::size_t i = 0; i < records; ++i) {
    // A linear congruential step that wraps at 64 bits, so the text is the same on each run. The
    // columns come from x: the top 4 bits give 1 to 16, the top 24 bits give the number after rs,
    // and the last column stays below 100000.
    x = x * 6364136223846793005u + 1442695040888963407u;
    text += std::to_string(1 + (x >> 60)) + "\trs" + std::to_string(x >> 40) + "\t" +
            std::to_string((x >> 20) % 100000) + "\n";
  }
  return text;
}

// Bytes that deflate cannot shrink, the same for a given size on each run. Each is the top byte of
// the state, because the low bits of such a generator repeat after short periods.
std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 99;
  for (char& c : bytes) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(x >> 56);
  }
  return bytes;
}

// Returns what the shell command prints on standard output. Its exit status is dropped by the
// pclose deleter, so a failing command shows only through text that differs from what the test
// expects.
std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    out.append(chunk, got);
  }
  return out;
}

bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// ---------------------------------------------------------------- whole or nothing

// Writes `text` to `name` in pieces of the sizes given, in turn (a piece of 1 as put), after
// telling the file to expect `expected` bytes, unless that is 0.
void writeInPieces(const std::string& name, const std::string& text,
                   const std::vector<std::size_t>& pieces, const OutputSettings& settings,
                   std::size_t expected = 0) {
  OutputFile out(name, settings);
  if (expected > 0) out.expect(expected);
  std::size_t at = 0;
  for (std::size_t p = 0; at < text.size(); ++p) {
    const std::size_t size = std::min(pieces[p % pieces.size()], text.size() - at);
    if (size == 1) {
      out.put(text[at]);
    } else {
      out.write(std::string_view(text).substr(at, size));
    }
    at += size;
  }
  out.commit();
}

// A plain file receives its bytes as they were written, whatever the pieces: buffered, past
// the buffer, or large enough to go out as they stand; each piece's room is taken on disk just
// before it is written, or all of it at once where the file was told what to expect, so the
// file ends where the text does, also over a larger file and whatever was expected.
void expectPiecesWrittenExactly(const OutputSettings& settings) {
  TempDir dir;
  const std::string text = sampleText(150000);  // about 3 MiB
  const std::size_t direct = std::size_t{64} << 10;
  const std::size_t buffer = std::size_t{1} << 20;
  // The pieces, and how much of the text is written (all of it for 0).
  const std::vector<std::pair<std::vector<std::size_t>, std::size_t>> cases = {
      {{1}, 300000},
      {{1}, 1},
      {{7, 1, 4093}, 0},
      {{direct - 1, direct, 1, direct + 1}, 0},
      {{buffer - 3, 5}, 0},
      {{buffer + 1, 2, 3 * buffer}, 0},
      {{100, direct, buffer, 1, buffer - 100}, 0}};
  for (const auto& [pieces, length] : cases) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{5000}, text.size(), std::size_t{2} * text.size()}) {
      const std::string written = length == 0 ? text : text.substr(0, length);
      std::string label = std::to_string(written.size());
      label += " bytes over ";
      label += std::to_string(size);
      label += ", pieces";
      for (std::size_t piece : pieces) label.append(" ").append(std::to_string(piece));
      const std::string name = (dir.path() / "plain.map").string();
      // Nothing expected; all of it; less, or more, than is written.
      for (const std::size_t expected :
           {std::size_t{0}, written.size(), written.size() / 2 + 1, 2 * written.size() + 9}) {
        const std::string expecting = label + ", " + std::to_string(expected) + " expected";
        fs::remove(name);
        if (size > 0) dir.write("plain.map", randomBytes(size));
        writeInPieces(name, written, pieces, settings, expected);
        EXPECT_EQ(fs::file_size(name), written.size()) << expecting;
        EXPECT_TRUE(readFile(name) == written) << expecting;
      }
    }
  }
}

TEST(OutputFile, APlainFileHoldsExactlyWhatWasWrittenInAnyPieces) {
  expectPiecesWrittenExactly(OutputSettings());
}

OutputSettings writtenAside() {
  OutputSettings settings;
  settings.writeAside = true;
  return settings;
}

// Each full buffer goes out on a thread of its own while the next fills; the texts written
// as they stand wait for it.
TEST(OutputFileWrittenAside, HoldsExactlyWhatWasWrittenInAnyPieces) {
  expectPiecesWrittenExactly(writtenAside());
}

TEST(OutputFile, WritesATemporaryBesideTheNameUntilCommitted) {
  TempDir dir;
  const std::string name = dir.write("out.map", "earlier\n");
  {
    OutputFile out(name);
    // Copied now, because temporaryPath() is empty once the file is committed and the checks after
    // that still need the path.
    const fs::path temporary = out.temporaryPath();
    EXPECT_EQ(temporary.parent_path(), dir.path());
    const std::string file = temporary.filename().string();
    // rfind with position 0 can match only at the start, so this tests for a prefix: a dot, the
    // name and another dot.
    EXPECT_EQ(file.rfind(".out.map.", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".tmp");
    // Six characters stand in place of the X's: 9 for ".out.map.", 6, and 4 for ".tmp" make 19.
    EXPECT_EQ(file.size(), std::string(".out.map.XXXXXX.tmp").size());
    EXPECT_TRUE(fs::is_regular_file(temporary));
    // An open output holds one entry in the registry that the signal cleanup works from. Closing
    // keeps the entry; commit or the destructor gives it up.
    EXPECT_EQ(pendingFileCount(), 1u);
    out.write("new ");
    out.put('x');
    out.close();
    EXPECT_EQ(readFile(name), "earlier\n");  // closed, not yet in place
    EXPECT_EQ(readFile(temporary), "new x");
    out.commit();
    EXPECT_EQ(out.temporaryPath(), "");
    EXPECT_FALSE(fs::exists(temporary));
    out.commit();  // a second commit does nothing
  }
  EXPECT_EQ(readFile(name), "new x");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.map"});
  EXPECT_EQ(pendingFileCount(), 0u);
}

// Runs in one directory that write one name at once (the default side file) each get a
// temporary of their own; the last to be put in place wins, whole.
TEST(OutputFile, FilesOfOneNameAtOnceHaveTemporariesOfTheirOwn) {
  TempDir dir;
  const std::string name = dir.write("missingGeneticDis.txt", "earlier\n");
  std::vector<std::unique_ptr<OutputFile>> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(std::make_unique<OutputFile>(name));
    files.back()->write("run " + std::to_string(i) + "\n");
  }
  std::vector<std::string> temporaries;
  for (const auto& file : files) temporaries.push_back(file->temporaryPath());
  std::sort(temporaries.begin(), temporaries.end());
  EXPECT_EQ(std::unique(temporaries.begin(), temporaries.end()), temporaries.end());
  for (const auto& file : files) file->commit();
  EXPECT_EQ(readFile(name), "run 7\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"missingGeneticDis.txt"});
}

TEST(OutputFile, AFileNotCommittedLeavesTheEarlierOneAndNoTemporary) {
  TempDir dir;
  const std::string name = dir.write("out.map", "earlier\n");
  const std::string fresh = (dir.path() / "fresh.map").string();
  {
    // One output is closed and the other still open when the scope ends. The destructors must
    // remove both temporaries, since a close alone does not put a file in place.
    OutputFile closed(name);
    closed.write("lost");
    closed.close();
    OutputFile open(fresh);
    open.write("lost too");
    EXPECT_EQ(pendingFileCount(), 2u);
  }
  EXPECT_EQ(readFile(name), "earlier\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.map"});
  EXPECT_EQ(pendingFileCount(), 0u);
}

TEST(OutputFile, WorksWithStandardInputClosed) {
  TempDir dir;
  const std::string name = (dir.path() / "out.map").string();
  // Descriptor 0 is closed in a child so that the test process keeps its own. The child leaves by
  // _exit on both paths, so it neither returns into the test runner nor flushes the stdio buffers
  // it inherited.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(STDIN_FILENO);  // the temporary may get descriptor 0
    try {
      OutputFile out(name);
      out.write("text");
      out.commit();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(name), "text");
}

TEST(OutputFile, CommitClosesAFileStillOpen) {
  TempDir dir;
  const std::string name = (dir.path() / "out.map").string();
  // No close() here: commit must itself write out the buffered bytes before the rename, or the
  // file would arrive empty.
  OutputFile out(name);
  out.write("text");
  out.commit();
  EXPECT_EQ(readFile(name), "text");
}

// 0666 less the umask: umasks that leave the others' bits (022, none) show that no execute
// bit is asked for.
TEST(OutputFile, TheModeIsANewFilesUnderTheUmask) {
  TempDir dir;
  // The values are octal: 0666 without the bits of 027 is 0640.
  for (const auto& [mask, mode] :
       {std::pair{027, 0640}, std::pair{022, 0644}, std::pair{0, 0666}}) {
    // The mask is printed in decimal, so 027 gives out23.map. Each mask needs a name of its own,
    // because the mode under test is that of a new file.
    const std::string name = (dir.path() / ("out" + std::to_string(mask) + ".map")).string();
    // The umask belongs to the whole process, so it is put back before the check, and later tests
    // create their files under the usual one.
    const mode_t saved = ::umask(static_cast<mode_t>(mask));
    {
      OutputFile out(name);
      out.commit();
    }
    ::umask(saved);
    EXPECT_EQ(fs::status(name).permissions(), fs::perms(mode)) << "umask " << mask;
  }
}

TEST(OutputFile, ALongNameStillFitsItsTemporary) {
  TempDir dir;
  // The plain pattern would be too long: a dot, 250 characters and the 11 of ".XXXXXX.tmp" make
  // 262, over the usual limit of 255 for one name. The temporary's name therefore has to be
  // shortened, while the final name stays whole.
  const std::string name = (dir.path() / std::string(250, 'n')).string();
  OutputFile out(name);
  EXPECT_LE(fs::path(out.temporaryPath()).filename().string().size(), 255u);
  out.write("x");
  out.commit();
  EXPECT_EQ(readFile(name), "x");
}

TEST(OutputFile, FailuresNameTheFileAsGiven) {
  TempDir dir;
  const std::string missingDirectory = (dir.path() / "nodir" / "out.map").string();
  const std::string directory = dir.path().string() + "/";
  // Each with the system's reason on the next line.
  for (const auto& [name, reason] : {std::pair{missingDirectory, "No such file or directory"},
                                     std::pair{directory, "Is a directory"}}) {
    try {
      OutputFile out(name);
      out.commit();
      ADD_FAILURE() << name << " was written";
    } catch (const RunError& error) {
      EXPECT_EQ(error.what(), "Cannot write file: " + name + "!\n" + reason + "\n");
    }
  }
  EXPECT_TRUE(namesIn(dir.path()).empty());
  EXPECT_EQ(pendingFileCount(), 0u);

  OutputFile full("/dev/full");
  full.write("x");
  try {
    full.close();
    ADD_FAILURE() << "/dev/full took the bytes";
  } catch (const RunError& error) {
    EXPECT_STREQ(error.what(), "Cannot write file: /dev/full!\nNo space left on device\n");
  }
  EXPECT_THROW(full.commit(), RunError);  // a failed close is never put in place
}

// A buffer that fails on its own thread fails the file at the next write past the buffer,
// and for good: neither close() nor commit() can then succeed.
TEST(OutputFileWrittenAside, AFailureIsThrownByTheNextFlushAndStays) {
  OutputFile full("/dev/full", writtenAside());
  const std::string line = std::string(99, 'x') + "\n";
  int thrown = 0;
  try {
    for (int i = 0; i < 30000; ++i) full.write(line);  // 3 MB: three buffers
  } catch (const RunError& error) {
    EXPECT_STREQ(error.what(), "Cannot write file: /dev/full!\nNo space left on device\n");
    ++thrown;
  }
  EXPECT_EQ(thrown, 1);
  EXPECT_THROW(full.close(), RunError);
  EXPECT_THROW(full.close(), RunError);
  EXPECT_THROW(full.commit(), RunError);
}

// A write refused on the way (the file size limit, which fails like a full disk) fails the
// file with its name, and for good: when there is room again (as when a full disk is
// cleared), the writes after it, close() and commit() still fail, and nothing is put in
// place: at every point of the buffer's cycle. Run in a child process, whose limit the other
// tests do not share; it exits with the number of failures seen (at most 3), or 9 when a file
// was put in place.
void expectARefusedWriteToFailTheFile(const OutputSettings& settings) {
  TempDir dir;
  const std::string name = (dir.path() / "out.map").string();
  const std::string line = std::string(99, 'x') + "\n";
  for (std::size_t limit : {std::size_t{3} << 20, std::size_t{1} << 20, std::size_t{512} << 10}) {
    auto writeOverTheLimit = [&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{limit, RLIM_INFINITY};  // the soft limit, which may be raised again
      ::setrlimit(RLIMIT_FSIZE, &size);
      int failures = 0;
      auto attempt = [&](auto&& step) {
        try {
          step();
        } catch (const RunError& error) {
          if (failures++ == 0) std::fputs(error.what(), stderr);
        }
      };
      {
        OutputFile out(name, settings);
        attempt([&] {
          for (int i = 0; i < 60000; ++i) out.write(line);  // 6 MB in lines
        });
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &none);
        attempt([&] {
          for (int i = 0; i < 20000; ++i) out.write(line);
        });
        attempt([&] { out.close(); });
        attempt([&] { out.commit(); });
      }
      std::_Exit(std::filesystem::exists(name) ? 9 : std::min(failures, 3));
    };
    EXPECT_EXIT(writeOverTheLimit(), ::testing::ExitedWithCode(3), "Cannot write file: .*out.map!")
        << limit;
  }
}

TEST(OutputFile, AWriteRefusedOnTheWayFailsTheFile) {
  expectARefusedWriteToFailTheFile(OutputSettings());
}

TEST(OutputFileWrittenAside, AWriteRefusedOnTheWayFailsTheFile) {
  expectARefusedWriteToFailTheFile(writtenAside());
}

TEST(OutputFile, CommitFailsWhenTheTemporaryCannotBeRenamed) {
  TempDir dir;
  const std::string name = (dir.path() / "out.map").string();
  OutputFile out(name);
  out.close();
  // The directory is made only after the output is open, so the constructor finds the name free
  // and the failure falls to the rename inside commit.
  fs::create_directory(name);
  fs::create_directory(fs::path(name) / "inside");  // a directory that is not empty
  EXPECT_THROW(out.commit(), RunError);
  // A failed commit keeps the path of its temporary, because the destructor needs it to remove the
  // file.
  EXPECT_TRUE(fs::exists(out.temporaryPath()));  // still removed by the destructor
}

TEST(OutputFile, ASymlinkReplacesTheFileItPointsTo) {
  TempDir dir;
  fs::create_directory(dir.path() / "a");
  fs::create_directory(dir.path() / "b");
  const std::string target = dir.write("b/target.map", "earlier\n");
  fs::create_symlink("../b/target.map", dir.path() / "a" / "link.map");
  fs::create_symlink("a/link.map", dir.path() / "chain.map");
  fs::create_symlink("b/new.map", dir.path() / "dangling.map");
  for (const char* link : {"a/link.map", "chain.map", "dangling.map"}) {
    const fs::path name = dir.path() / link;
    const fs::path replaced = fs::canonical(dir.path()) /
                              (link == std::string("dangling.map") ? "b/new.map" : "b/target.map");
    OutputFile out(name.string());
    EXPECT_EQ(fs::canonical(fs::path(out.temporaryPath()).parent_path()), replaced.parent_path())
        << link;
    // Named after the target, as any temporary is: ".<name>.<6 characters>.tmp".
    EXPECT_EQ(fs::path(out.temporaryPath()).filename().string().size(),
              ("." + replaced.filename().string() + ".XXXXXX.tmp").size())
        << link;
    out.write(link);
    out.commit();
    EXPECT_TRUE(fs::is_symlink(name)) << link;
    EXPECT_EQ(readFile(replaced), link);
  }
  EXPECT_EQ(namesIn(dir.path() / "b"), (std::vector<std::string>{"new.map", "target.map"}));
}

// Two names share a regular file when both name one (through links too), or when neither
// exists yet and both would make the same one; a name whose path cannot be resolved (a loop
// of links) shares only with itself.
TEST(OutputFile, WouldShareRegularFileTellsNamesOfOneFile) {
  TempDir dir;
  const fs::path d = dir.path();
  dir.write("a.map", "a\n");
  dir.write("b.map", "b\n");
  fs::create_hard_link(d / "a.map", d / "hard.map");
  fs::create_symlink("a.map", d / "soft.map");
  fs::create_directory(d / "sub");
  fs::create_symlink("loop1", d / "loop2");
  fs::create_symlink("loop2", d / "loop1");
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  };
  for (const Case& c : std::vector<Case>{
           {"a.map", "a.map", true},
           {"a.map", "hard.map", true},
           {"soft.map", "a.map", true},
           {"a.map", "b.map", false},
           {"a.map", "new.map", false},
           {"new.map", "new.map", true},
           {"sub/../new.map", "new.map", true},
           {"new.map", "other.map", false},
           {"sub", "sub", false},
           {"loop1/x.map", "loop1/x.map", true},
           {"loop1/x.map", "loop2/x.map", false},
       }) {
    EXPECT_EQ(wouldShareRegularFile((d / c.first).string(), (d / c.second).string()), c.shared)
        << c.first << " and " << c.second;
  }
}

TEST(OutputFile, NamesThatAreNotRegularFilesAreWrittenDirectly) {
  TempDir dir;
  // Standard output: nothing is written, but no temporary is made either.
  {
    OutputFile out("/dev/stdout");
    EXPECT_EQ(out.temporaryPath(), "");
    out.commit();
  }
  {
    OutputFile out("/dev/null");
    EXPECT_EQ(out.temporaryPath(), "");
    out.write("gone");
    out.commit();
  }
  // A temporary renamed over the device would have left a regular file here.
  EXPECT_FALSE(fs::is_regular_file("/dev/null"));
  {
    // The destructor runs on an output that was never closed. It must leave descriptor 1 open,
    // which the fcntl call after it tests: F_GETFD gives -1 on a closed descriptor.
    OutputFile abandoned("/dev/stdout");  // a failure path: never closed
  }
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1) << "standard output was closed";

  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader. With O_NONBLOCK the reading end opens at once,
  // so both ends can live in this one thread, and the pipe holds the few bytes until they are
  // read.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    OutputFile out(fifo);
    EXPECT_EQ(out.temporaryPath(), "");
    out.write("through the pipe");
    out.commit();
  }
  char got[64] = {};
  // "through the pipe" has 16 characters. The array starts as zeros, so what is read ends as a C
  // string.
  EXPECT_EQ(::read(reader, got, sizeof got), 16);
  ::close(reader);
  EXPECT_STREQ(got, "through the pipe");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(OutputFiles, CommitAllPutsEveryFileInPlaceOrNone) {
  TempDir dir;
  const std::string first = dir.write("first.map", "earlier first\n");
  const std::string second = (dir.path() / "second.txt").string();
  {
    // Leaving the scope without commitAll drops both opened outputs, so first.map keeps its text
    // and second.txt never appears.
    OutputFiles outputs;
    outputs.open(first).write("one");
    outputs.open(second).write("two");
    // A third output that cannot be opened ends the run before anything is in place.
    EXPECT_THROW(outputs.open((dir.path() / "nodir" / "x").string()), RunError);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"first.map"});
  EXPECT_EQ(readFile(first), "earlier first\n");
  {
    OutputFiles outputs;
    outputs.open(first).write("one");
    // One output is closed beforehand and the other is left open, since commitAll has to take
    // either state.
    OutputFile& closed = outputs.open(second);
    closed.write("two");
    closed.close();
    outputs.commitAll();
  }
  EXPECT_EQ(readFile(first), "one");
  EXPECT_EQ(readFile(second), "two");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"first.map", "second.txt"}));
}

TEST(PendingFiles, TheRegistryIsBoundedAndReusesItsSlots) {
  TempDir dir;
  std::vector<std::unique_ptr<OutputFile>> files;
  // Fills the registry to its last slot, so the next output is refused with a RunError.
  for (std::size_t i = 0; i < kMaxPendingFiles; ++i) {
    files.push_back(std::make_unique<OutputFile>((dir.path() / std::to_string(i)).string()));
  }
  EXPECT_EQ(pendingFileCount(), kMaxPendingFiles);
  EXPECT_THROW(OutputFile((dir.path() / "one more").string()), RunError);
  // A commit gives its slot back, and the next output takes it. Clearing the vector then frees the
  // rest, which leaves only the entry of reused.
  files.front()->commit();
  OutputFile reused((dir.path() / "one more").string());
  EXPECT_EQ(pendingFileCount(), kMaxPendingFiles);
  files.clear();
  EXPECT_EQ(pendingFileCount(), 1u);
  // The path is longer than the 4096 bytes Linux allows. At this level the failure is told by a
  // descriptor of -1 and errno, not by an exception.
  EXPECT_EQ(createPendingFile(std::string(5000, 'x')).fd, -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// ---------------------------------------------------------------- signals

// In a child process: opens an output beside `earlier`, writes part of it, then sends itself
// `signal` from another thread or this one. Returns the child's wait status.
int interruptedChild(const std::string& earlier, int signal, bool otherThreadCatches) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Installed before the output is opened, so the handlers are in place for as long as the
    // temporary exists.
    installSignalCleanup();
    OutputFile out(earlier);
    out.write("half a record\t");
    // Closed but not committed: the temporary still stands in the registry, and the handler has to
    // remove it.
    out.close();
    // A new thread inherits the signal mask of its creator, so it must start before the signal is
    // blocked here. A signal sent to the process goes to a thread that does not block it, which
    // leaves only the other one.
    if (otherThreadCatches) {
      // Blocked here after the thread started, the signal can only run its handler there.
      std::thread([] {
        for (;;) ::pause();
      }).detach();
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, signal);
      pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    }
    ::kill(::getpid(), signal);
    // The child must not return into the test; it waits here until the signal ends it.
    for (;;) ::pause();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(SignalCleanup, RemovesTheTemporariesAndEndsByTheSignal) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    for (bool otherThread : {false, true}) {
      // A directory for each combination, so a temporary left by one signal cannot be taken for
      // that of another.
      TempDir dir;
      const std::string earlier = dir.write("out.map", "earlier\n");
      const int status = interruptedChild(earlier, signal, otherThread);
      // The child must die by the signal itself and not by an exit code, so that its parent can
      // see what ended it. WTERMSIG has a meaning only when this holds, hence ASSERT.
      ASSERT_TRUE(WIFSIGNALED(status)) << signal;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_EQ(readFile(earlier), "earlier\n");
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.map"})
          << "signal " << signal << (otherThread ? " on another thread" : "");
    }
  }
}

// A signal that comes while the registry is held waits for the hold to end: the files
// committed within it are all in place, and only then does the process end by the signal.
TEST(SignalCleanup, ASignalDuringAHoldLeavesEveryFileCommittedWithinIt) {
  TempDir dir;
  const std::string first = dir.write("out.map", "earlier out\n");
  const std::string second = dir.write("stats.tsv", "earlier stats\n");
  const pid_t child = ::fork();
  if (child == 0) {
    installSignalCleanup();
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    OutputFiles outputs;
    outputs.open(first).write("new out\n");
    outputs.open(second).write("new stats\n");
    {
      const PendingFilesHold hold;
      ::kill(::getpid(), SIGTERM);  // blocked here: its handler runs on the other thread
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      outputs.commitAll();
    }
    for (;;) ::pause();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(readFile(first), "new out\n");
  EXPECT_EQ(readFile(second), "new stats\n");
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.map", "stats.tsv"}));
}

TEST(SignalCleanup, ASignalIgnoredAtStartStaysIgnored) {
  // Signal actions belong to the whole process, so they are changed in a child. SIGTERM is set to
  // its default first, because the child may have inherited another action.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    installSignalCleanup();
    // The word struct is needed, because the function sigaction hides the type of the same name.
    // Called with a null new action, that function only reads the current one.
    struct sigaction hangUp {};
    struct sigaction terminate {};
    ::sigaction(SIGHUP, nullptr, &hangUp);
    ::sigaction(SIGTERM, nullptr, &terminate);
    ::_exit(hangUp.sa_handler == SIG_IGN && terminate.sa_handler != SIG_DFL ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- encodings

TEST(OutputEncoding, FollowsTheNameInAnyCase) {
  // Only the last extension counts, dot included and in any case. "outzst" has no dot,
  // "out.gz.map" ends in something else, and ".bgz" is not ".gz", so all three stay plain.
  const std::pair<const char*, OutputEncoding> cases[] = {
      {"out.map.gz", OutputEncoding::bgzf}, {"OUT.MAP.GZ", OutputEncoding::bgzf},
      {"x.Gz", OutputEncoding::bgzf},       {".gz", OutputEncoding::bgzf},
      {"out.zst", OutputEncoding::zstd},    {"out.ZsT", OutputEncoding::zstd},
      {"out.map", OutputEncoding::plain},   {"gz", OutputEncoding::plain},
      {"out.bgz", OutputEncoding::plain},   {"out.gz.map", OutputEncoding::plain},
      {"out.zstd", OutputEncoding::plain},  {"/dev/stdout", OutputEncoding::plain},
      {"out.gzz", OutputEncoding::plain},   {"outzst", OutputEncoding::plain},
  };
  for (const auto& [name, encoding] : cases) EXPECT_EQ(encodingForName(name), encoding) << name;
}

// One BGZF block: its compressed size in the file, with header and trailer, and the text it holds.
struct Member {
  std::size_t size = 0;
  std::string content;
};

// Splits a BGZF file into its members, checking each header, size, CRC-32 and length
// against the BGZF layout; inflates each member on its own.
std::vector<Member> bgzfMembers(const std::string& file) {
  std::vector<Member> members;
  std::size_t at = 0;
  while (at < file.size()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data() + at);
    // 28 bytes is the length of the empty end marker, the least a member takes here. The plain
    // test after each EXPECT stops the loop, since EXPECT alone would go on and read past the end.
    EXPECT_GE(file.size() - at, 28u);
    if (file.size() - at < 28) break;
    // The first 16 bytes, up to the size field, are the same in each member, so the end marker
    // serves as the pattern.
    EXPECT_EQ(std::memcmp(bytes, kBgzfEndOfFile, 16), 0) << "header at " << at;
    // The field holds the member's size less one, low byte first: 27 in the end marker stands for
    // 28.
    const std::size_t size = (bytes[16] | (bytes[17] << 8)) + 1u;
    EXPECT_LE(at + size, file.size());
    if (at + size > file.size()) break;
    Member member{size, {}};
    z_stream stream{};
    // Negative window bits mean raw deflate data. Header and trailer are skipped by hand: 18 and 8
    // bytes, the 26 taken off below, which leaves 2 for the empty marker.
    inflateInit2(&stream, -15);
    // 64 KiB is the most one BGZF block may hold, so a single inflate call with Z_FINISH must
    // reach the end.
    std::string out(std::size_t{1} << 16, '\0');
    stream.next_in = const_cast<Bytef*>(bytes + 18);
    stream.avail_in = static_cast<uInt>(size - 26);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END) << "member at " << at;
    EXPECT_EQ(stream.avail_in, 0u);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    // The trailer is the CRC-32 and then the length of the text, both low byte first. The top byte
    // is made unsigned before its shift, because shifting it by 24 could overflow an int.
    const unsigned char* trailer = bytes + size - 8;
    const std::uint32_t crc = trailer[0] | (trailer[1] << 8) | (trailer[2] << 16) |
                              (static_cast<std::uint32_t>(trailer[3]) << 24);
    const std::uint32_t length = trailer[4] | (trailer[5] << 8) | (trailer[6] << 16) |
                                 (static_cast<std::uint32_t>(trailer[7]) << 24);
    EXPECT_EQ(crc,
              crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
    EXPECT_EQ(length, out.size());
    member.content = std::move(out);
    members.push_back(std::move(member));
    at += size;
  }
  return members;
}

// What zlib's gzip reader makes of all the members, one after another.
std::string gunzipAll(const std::string& file) {
  std::string text;
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and check the trailer.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  stream.avail_in = static_cast<uInt>(file.size());
  std::string chunk(1 << 16, '\0');
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    text.append(chunk.data(), chunk.size() - stream.avail_out);
    if (result == Z_STREAM_END) {
      // The end of a member is the end of the file only when no input is left. Otherwise the reset
      // starts the next member and keeps the place in the input. A file cut short makes no
      // progress and ends with the error mark.
      if (stream.avail_in == 0) break;
      inflateReset(&stream);
    } else if (result != Z_OK) {
      text += "<inflate error>";
      break;
    }
  }
  inflateEnd(&stream);
  return text;
}

std::string zstdDecompressed(const std::string& file) {
  std::string text;
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                       ZSTD_freeDStream);
  ZSTD_inBuffer in{file.data(), file.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // Starts above zero, so an empty file counts as incomplete. The decoder returns 0 once a frame
  // is fully decoded and handed out.
  std::size_t left = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    left = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(left)) return "<zstd error>";
    text.append(chunk.data(), out.pos);
  }
  return left == 0 ? text : text + "<incomplete frame>";
}

// Writes `text` to `name` in pieces of the sizes in `pieces` (cycled), then commits.
TEST(BgzfOutput, TinyBlocksAndBatchesDecompressToTheText) {
  TempDir dir;
  struct Case {
    std::size_t blockInput;
    std::size_t blocksPerBatch;
    std::string text;
    std::vector<std::size_t> pieces;
  };
  const std::string sample = sampleText(40);
  // With blocks of 16 in batches of 4, a batch holds 64 bytes, so texts of 64 and 65 end on the
  // batch and one byte past it.
  const Case cases[] = {
      {7, 3, sample, {1, 5, 30, 2}},                       // many blocks and batches, ragged writes
      {1, 1, "abc", {1}},                                  // one byte a block
      {16, 4, std::string(64, 'a'), {64}},                 // ends exactly on a batch
      {16, 4, std::string(65, 'a'), {13}},                 // one byte into the next batch
      {kBgzfBlockInput, 0, randomBytes(300000), {70000}},  // full blocks that do not shrink
      {100000, 2, sample, {3}},                            // a size over the limit is clamped
      {5, 2, "", {1}},                                     // nothing: the end marker alone
  };
  for (const Case& c : cases) {
    const std::string name = (dir.path() / "out.gz").string();
    OutputSettings settings;
    settings.bgzf.blockInput = c.blockInput;
    settings.bgzf.blocksPerBatch = c.blocksPerBatch;
    writeInPieces(name, c.text, c.pieces, settings);
    const std::string file = readFile(name);
    const std::vector<Member> members = bgzfMembers(file);
    ASSERT_FALSE(members.empty());
    // The block size that is really used: 100000 is cut to kBgzfBlockInput, and the expectations
    // below have to count with that.
    const std::size_t limit = std::min(c.blockInput, kBgzfBlockInput);
    std::string joined;
    // The last member is the end marker, so only those before it hold text. Each is full but the
    // last: 65 bytes in blocks of 16 give 16, 16, 16, 16 and 1.
    for (std::size_t m = 0; m + 1 < members.size(); ++m) {
      EXPECT_EQ(members[m].content.size(), std::min(limit, c.text.size() - joined.size()));
      joined += members[m].content;
    }
    EXPECT_EQ(joined, c.text) << "block input " << c.blockInput;
    EXPECT_EQ(members.back().size, 28u);
    EXPECT_EQ(file.substr(file.size() - 28),
              std::string(reinterpret_cast<const char*>(kBgzfEndOfFile), 28));
    // Blocks rounded up, plus the end marker: 65 bytes give 80 / 16 + 1 = 6 members, 64 give 79 /
    // 16 + 1 = 5, and an empty text gives 1.
    EXPECT_EQ(members.size(), (c.text.size() + limit - 1) / limit + 1);
    EXPECT_EQ(gunzipAll(file), c.text);
  }
}

TEST(BgzfOutput, AStoredBlockInflatesToItsInput) {
  for (const std::string& input : {std::string(), std::string("x"), randomBytes(65535)}) {
    // A stored block is its input behind 5 bytes: one for the flags, two for the length and two
    // for its complement. A 16-bit length allows at most 65535 bytes, the longest input here.
    std::vector<unsigned char> block(input.size() + 5);
    ASSERT_EQ(storeDeflateBlock(input, block.data()), input.size() + 5);
    // One byte more than expected, so that the empty input still has room to write to and any
    // extra output would show.
    std::string out(input.size() + 1, '\0');
    z_stream stream{};
    inflateInit2(&stream, -15);
    stream.next_in = block.data();
    stream.avail_in = static_cast<uInt>(block.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(out, input);
  }
}

TEST(BgzfOutput, GzipAndBgzipReadIt) {
  TempDir dir;
  const std::string text = sampleText(300);
  const std::string name = (dir.path() / "out.map.GZ").string();
  OutputSettings settings;
  // Blocks this small spread the text over many members and batches, which the tools must join
  // again.
  settings.bgzf.blockInput = 97;
  settings.bgzf.blocksPerBatch = 5;
  writeInPieces(name, text, {333}, settings);
  for (const char* tool : {"gzip", "bgzip"}) {
    if (!haveCommand(tool)) {
      // A missing tool fails the test instead of passing over the check unseen.
      ADD_FAILURE() << tool << " is not installed";
      continue;
    }
    // The file comes by standard input, so the tool judges it by content and not by its name.
    EXPECT_EQ(commandOutput(std::string(tool) + " -dc < '" + name + "'"), text) << tool;
  }
}

TEST(ZstdOutput, DecompressesToTheText) {
  TempDir dir;
  const std::string big = sampleText(120000);  // several of the file's buffers
  const std::pair<std::string, std::vector<std::size_t>> cases[] = {
      {big, {1, 100, 5000}},
      {big, {(std::size_t{1} << 20) + 1}},  // larger than the buffer: written straight through
      {"short", {2}},
      {"", {1}},
  };
  for (const auto& [text, pieces] : cases) {
    const std::string name = (dir.path() / "out.ZST").string();
    writeInPieces(name, text, pieces, OutputSettings());
    const std::string file = readFile(name);
    // Tests only that a zstd frame header stands at the start; a frame that does not state its
    // size passes too.
    EXPECT_EQ(ZSTD_getFrameContentSize(file.data(), file.size()) == ZSTD_CONTENTSIZE_ERROR, false);
    EXPECT_EQ(zstdDecompressed(file), text) << text.size();
  }
  // The library has already checked the same kind of output, so the command line tool is optional
  // here.
  if (haveCommand("zstd")) {
    const std::string name = (dir.path() / "cli.zst").string();
    writeInPieces(name, big, {4096}, OutputSettings());
    EXPECT_EQ(commandOutput("zstd -dc < '" + name + "'"), big);
  }
}

TEST(CompressedOutput, ABigWriteGoesThroughTheEncoder) {
  TempDir dir;
  const std::string text = sampleText(60000);  // over 1 MiB, the file's buffer
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  const std::string name = (dir.path() / "big.gz").string();
  {
    OutputFile out(name);
    out.put('>');
    out.expect(3 * text.size());  // what is expected of a compressed file takes no room
    out.write(text);
    out.commit();
  }
  EXPECT_EQ(gunzipAll(readFile(name)), ">" + text);
}

TEST(CompressedOutput, ANonRegularFileFollowsTheNameToo) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe.gz").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string read;
  // Opening either end of a FIFO waits for the other, so the reader needs its own thread. It
  // finishes when commit closes the writing end, and the join comes before its string is used.
  std::thread reader([&] { read = readFile(fifo); });
  {
    OutputFile out(fifo);
    EXPECT_EQ(out.temporaryPath(), "");
    out.write("piped\n");
    out.commit();
  }
  reader.join();
  EXPECT_EQ(gunzipAll(read), "piped\n");
}

}  // namespace
}  // namespace sparsik

// The entry point of a fuzz target built without libFuzzer: feeds the target every file of the
// corpus folders (or single files) named on the command line, each in a buffer of exactly its
// size, so that the seeds and the inputs kept from earlier finds run as a regression test.
//
// Exit status: 0 when every input ran; 1 when an argument cannot be read or names no input at
// all (a corpus that went missing must not pass as an empty success). A fault in the target
// ends the program as it would end the fuzzer (abort, sanitizer report).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files an argument names: the file itself, or the regular files of a folder in name order
// (so that runs are alike from one machine to the next).
bool InputsOf(const fs::path& argument, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_regular_file(argument, ec)) {
    inputs.push_back(argument);
    return true;
  }
  if (!fs::is_directory(argument, ec))
    return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(argument, ec)) {
    if (entry.is_regular_file(ec))
      found.push_back(entry.path());
  }
  if (ec)
    return false;
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return true;
}

// Runs the target on one file's bytes, held in memory of exactly their size.
bool RunOne(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  if (file.bad())
    return false;
  const std::unique_ptr<std::uint8_t[]> data(
      new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!InputsOf(argv[i], inputs)) {
      std::fprintf(stderr, "%s: cannot read the corpus '%s'\n", argv[0], argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs to replay\n", argv[0]);
    return 1;
  }
  for (const fs::path& input : inputs) {
    if (!RunOne(input)) {
      std::fprintf(stderr, "%s: cannot read '%s'\n", argv[0], input.c_str());
      return 1;
    }
  }
  std::printf("%s: replayed %zu inputs\n", argv[0], inputs.size());
  return 0;
}

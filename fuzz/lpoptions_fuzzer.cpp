// Feeds an lpoptions file and a destination to the edits the driver makes to the user's
// lpoptions (a preset of its own added and taken away again, a queue's options removed), and
// checks that they keep the user's other lines and undo each other.
//
// Input: a queue or destination name up to the first '\n', the options of its preset up to the
// second, then the file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/posix/lpoptions_file.h"

namespace {

using namespace quillet_common::posix;

// Aborts, so that libFuzzer records the input, when `holds` is false.
void Check(bool holds) {
  if (!holds)
    std::abort();
}

// The next '\n'-ended part of `input`, taken off it; the rest when there is no '\n'.
std::string_view TakeLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

// Whether the options are words the driver could write: OPTION=VALUE words, one blank apart.
bool AreOptionWords(std::string_view options) {
  while (!options.empty()) {
    const std::size_t blank = options.find(' ');
    if (!IsLpoptionsWord(options.substr(0, blank), true))
      return false;
    if (blank == std::string_view::npos)
      break;
    options.remove_prefix(blank + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view name = TakeLine(input);
  const std::string_view options = TakeLine(input);
  const std::string_view text = input;

  // Removing reports exactly what it did, and a second time there is nothing left to remove.
  bool changed = true;
  const std::string withoutQueue = WithoutQueueOptions(text, name, changed);
  Check(changed == (withoutQueue != text) && withoutQueue.size() <= text.size());
  Check(WithoutQueueOptions(withoutQueue, name, changed) == withoutQueue && !changed);
  const std::string withoutDestination = WithoutDestination(text, name, changed);
  Check(changed == (withoutDestination != text) && withoutDestination.size() <= text.size());
  Check(WithoutDestination(withoutDestination, name, changed) == withoutDestination && !changed);

  // A preset the driver adds is the first line, and taking it away gives the other lines back
  // byte for byte.
  if (IsLpoptionsWord(name) && AreOptionWords(options)) {
    const std::string added = WithDestination(text, name, options);
    std::string first = "Dest " + std::string(name);
    if (!options.empty())
      first += " " + std::string(options);
    Check(added.starts_with(first + "\n"));
    Check(WithoutDestination(added, name, changed) == withoutDestination && changed);
  }
  return 0;
}

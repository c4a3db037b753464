// Feeds mime.types and mailcap text to their readers, and a command template with a file name
// and a type to the template's filling in, and checks that the file name and the type (outside
// input: any document's name) reach the shell as literal text and nothing more.
//
// Input, '\n'-separated: an extension, a file name, a MIME type, a command template, then the text
// read both as a mime.types and as a mailcap file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "platform/posix/mailcap_file.h"
#include "platform/posix/shell_quoting.h"

namespace {

using namespace quillet_core::posix;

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

// What a POSIX shell makes of a command's quoting, without running anything: in order, each
// character that keeps a meaning of its own for the shell (an expansion with the character that
// follows its '$', a blank between words, an operator, a pattern), and a quote left open at the
// end. Two commands with the same answer differ only in literal text.
std::string ActiveCharacters(std::string_view command) {
  enum class Quoting { None, Single, Double } quoting = Quoting::None;
  std::string active;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (quoting == Quoting::Single) {
      if (c == '\'')
        quoting = Quoting::None;
    } else if (c == '\\') {
      // Bare, it makes any character literal; inside "..." only these.
      if (quoting == Quoting::None || std::strchr("$`\"\\\n", next) != nullptr)
        ++i;
    } else if (c == '"') {
      quoting = quoting == Quoting::Double ? Quoting::None : Quoting::Double;
    } else if (c == '$') {
      active += c;
      active += next;
    } else if (c == '`') {
      active += c;
    } else if (quoting == Quoting::None) {
      if (c == '\'')
        quoting = Quoting::Single;
      else if (c != '\0' && std::strchr(" \t\n;&|<>()*?[]~#=", c) != nullptr)
        active += c;
    }
  }
  if (quoting != Quoting::None)
    active += "<open quote>";
  return active;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view extension = TakeLine(input);
  const std::string_view file = TakeLine(input);
  const std::string_view mimeType = TakeLine(input);
  const std::string_view command = TakeLine(input);
  const std::string_view text = input;

  // A type is one word in lower case.
  const std::string type = MimeTypeIn(text, extension);
  Check(type.find_first_of(" \t\n") == std::string::npos);
  Check(type == quillet_common::AsciiLowered(type));

  // A print command is one line; one that needs its test passed is no answer without it.
  const std::string wanted = quillet_common::AsciiLowered(mimeType);
  bool asked = false;
  const std::string passing = MailcapPrintCommand(text, wanted, [&](std::string_view test) {
    Check(!test.empty());
    asked = true;
    return true;
  });
  const std::string failing =
      MailcapPrintCommand(text, wanted, [](std::string_view) { return false; });
  Check(passing.find('\n') == std::string::npos);
  Check(failing.empty() || !passing.empty());
  Check(asked || failing == passing);

  // The file name and the type add nothing but literal text, in any template.
  bool usesFile = false;
  const std::string filled = ExpandMailcapCommand(command, file, mimeType, usesFile);
  bool usesFileEmpty = false;
  const std::string empty = ExpandMailcapCommand(command, "", "", usesFileEmpty);
  Check(usesFile == usesFileEmpty);
  if (file.find('\0') == std::string_view::npos && mimeType.find('\0') == std::string_view::npos)
    Check(ActiveCharacters(filled) == ActiveCharacters(empty));
  return 0;
}

#include "platform/posix/shell_quoting.h"

namespace quillet_core::posix {

// Single-quotes the text for a POSIX shell.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Fills in a mailcap command, following the shell's quoting to quote each value for its place.
std::string ExpandMailcapCommand(std::string_view command, std::string_view file,
                                 std::string_view mimeType, bool& usesFile) {
  enum class Quoting { None, Single, Double };
  Quoting quoting = Quoting::None;
  usesFile = false;
  // Literal text for the shell at the current place in the command.
  const auto literal = [&quoting](std::string_view text) {
    std::string out;
    switch (quoting) {
      case Quoting::None:
        return ShellQuoted(text);
      case Quoting::Single:
        for (const char c : text)
          out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
      case Quoting::Double:
        for (const char c : text) {
          if (c == '$' || c == '`' || c == '\\' || c == '"')
            out += '\\';
          out += c;
        }
        return out;
    }
    return out;
  };
  std::string result;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char next = i + 1 < command.size() ? command[i + 1] : '\0';
    if (c == '%') {
      if (next == 's') {
        result += literal(file);
        usesFile = true;
        ++i;
      } else if (next == 't') {
        result += literal(mimeType);
        ++i;
      } else if (next == '{') {
        const std::size_t close = command.find('}', i);
        if (close == std::string_view::npos) {
          result += c;  // not a parameter after all
        } else {
          i = close;  // no parameters are known: the parameter is empty
        }
      } else if (next == '%') {
        result += '%';
        ++i;
      } else {
        result += c;
      }
      continue;
    }
    if (c == '\\' && next == '%') {
      result += '%';
      ++i;
      continue;
    }
    result += c;
    if (quoting == Quoting::Single) {
      if (c == '\'')
        quoting = Quoting::None;
    } else if (c == '\\' && next != '\0') {
      result += next;  // the escaped character has no meaning for the quoting
      ++i;
    } else if (quoting == Quoting::None && c == '\'') {
      quoting = Quoting::Single;
    } else if (quoting == Quoting::None && c == '"') {
      quoting = Quoting::Double;
    } else if (quoting == Quoting::Double && c == '"') {
      quoting = Quoting::None;
    }
  }
  return result;
}

}  // namespace quillet_core::posix

// The scripted driver: a driver plugin behind the C ABI of driver_abi.h that does what a script
// file tells it and writes down every call it receives. Module runs and in-process tests load it
// in place of the real PDF printer driver.
//
// It hands out objects of the class {80D3395D-FB98-436E-87D0-637A694201AE} through the
// interface {DFDAE0EA-06E5-49D5-A214-DD8C71345F68}; other class ids get
// QDRV_CLASS_E_CLASSNOTAVAILABLE, other interface ids QDRV_E_NOINTERFACE.
//
// Environment (read when an object is created; the log's name on every write):
//   QUILLET_SCRIPTED_DRIVER      the script file; unset: an empty script (every default below)
//   QUILLET_SCRIPTED_DRIVER_LOG  the log file, appended to; unset: no log
//
// ---- Script ------------------------------------------------------------------------------
// One directive a line; blank lines and lines starting with '#' are skipped. A line that is not
// understood makes object creation fail (the log gets "script-error <line>: <text>").
//
//   fail <kind> <dispid> <code> [description]   the call fails with <code>; the rest of the line
//                                               is the error description
//   fail advise <code>                          advise fails with <code>
//   fail unadvise <code>                        unadvise fails with <code>
//   fail create <code>                          the factory refuses with <code>
//   get <dispid> <value>                        what a get of the property returns
//   return <dispid> <value> [fill <bytes>]      what a method returns; with "fill", the rest of
//                                               the line (its bytes) is also written into the
//                                               call's buffer argument, never beyond its size
//   on <kind> <dispid>: <events>                fires <events> during each such call, after its
//                                               effect and before it returns, failing or not
//   on <kind> <dispid> after <N>ms: <events>    fires them <N> ms after each such call, from the
//                                               watched descriptor (so once the host's loop runs)
//   after <N>ms: <events>                       fires them <N> ms after the object's creation,
//                                               from the watched descriptor
//   types <dispid> <type>...                    the event's declared parameter types
//   types <dispid> none                         the event's parameter types cannot be read
//   unload yes|no                               what DllCanUnloadNow answers once no object lives
//   no-events                                   event_interface fails
//   abi-version <n>                             the object's table claims ABI version <n>
//   leave-watched                               release leaves its descriptors watched (and
//                                               open), like a careless driver
//
// <kind> is method, get or put. Numbers are decimal or 0x-hex; a code such as 0x80004005 is
// taken as its 32 bits. <value> is I2:<n>, I4:<n>, BOOL:true|false, BSTR:<text>, or a bare number
// (an I4). BSTR text is one token: write a blank as \x20 and a backslash as \\ (any byte as
// \xHH); the text is UTF-8. <events> are separated by ';', each "<dispid> <value>...", e.g.
// "on method 40: 2 7; 6 7; 6 7; 4 7". Several rules may name the same call: "on" rules all fire,
// in script order; for fail, get and return the last one counts.
//
// Defaults: a get returns the last value put into the property, else a zero of the property's
// type (I2 for 4, 7, 12, 13, 95, 96, 97; I4 for 5, 6, 60, 93, 94, 98, 99; BSTR for 10; BOOL for
// 123, 127). Methods 17, 18 and 26 return BOOL:true, 125 an empty BSTR, the others (27, 30, 40,
// 124) I4:0. These members, and those a fail, get or return rule names, are all there is: any
// other DISPID gets QDRV_DISP_E_MEMBERNOTFOUND. A put takes one argument, a method as many as
// the driver's own (protocol/dispid_arguments.h); another count gets
// QDRV_DISP_E_BADPARAMCOUNT. Events 1 to 9 take one I4.
// Type names: I2, I4, BOOL, BSTR, BUF (a byte buffer by reference), VARIANT.
//
// Events go to every advised sink. The event interface is {3E1C9A52-7B64-4D0F-A8E2-5C19D7B3F604}
// in type library {9F2D4B17-C85A-4E63-B0D1-E7A46C2938F5}, version 1.0; advise with another
// interface id gets QDRV_CONNECT_E_NOCONNECTION. Cookies count up from 1 per object.
// DllCanUnloadNow answers QDRV_S_FALSE while an object lives, or when the script of the last
// object created said "unload no"; QDRV_S_OK otherwise.
//
// ---- Log -----------------------------------------------------------------------------------
// One line per call, appended as it arrives:
//   create                          the factory handed out an object
//   create-failed <code>            the factory refused (a known class and interface only)
//   script-error <line>: <text>     the script could not be read or understood
//   method|get|put <dispid>[ <arg>]...   a dispatch call with its arguments, in order
//   invoke-invalid <dispid>         a call of no known kind, or with a null argument array
//   event <dispid>[ <arg>]...       the driver fires an event (once, whatever the sinks)
//   event-interface                 event_interface was asked
//   advise <cookie> | advise-failed
//   unadvise <cookie>               with the cookie it was given
//   release
//   can-unload-now yes|no
//   watch-failed                    the host refused to watch a timer
// Arguments: I2:<n>, I4:<n>, BOOL:true (-1), BOOL:false (0), BOOL:<n> (any other raw value),
// BSTR:<UTF-8 text>, BSTR:<malformed> (negative length, or no units), BUF:<size> or BUF:null
// (a null data pointer), EMPTY, VT<n> (another type).
// In BSTR text a backslash is written \\ and a control byte \xHH; blanks stay blanks.
// Example: "method 27 BSTR:Corvane PDF Printer", "put 127 BOOL:true", "get 4",
// "method 124 I4:7 BUF:32768 I4:32768".

#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/posix/unique_fd.h"
#include "common/text_conversion.h"
#include "protocol/dispid_arguments.h"
#include "protocol/driver_abi.h"

namespace {

using quillet_common::Utf8ToWide;
using quillet_common::WideToUtf8;
using quillet_common::posix::UniqueFd;
using quillet_protocol::dispid::MethodArgumentCount;

constexpr qdrv_guid CLASS_ID = {{0x5D, 0x39, 0xD3, 0x80, 0x98, 0xFB, 0x6E, 0x43, 0x87, 0xD0, 0x63,
                                 0x7A, 0x69, 0x42, 0x01, 0xAE}};
constexpr qdrv_guid INTERFACE_ID = {{0xEA, 0xE0, 0xDA, 0xDF, 0xE5, 0x06, 0xD5, 0x49, 0xA2, 0x14,
                                     0xDD, 0x8C, 0x71, 0x34, 0x5F, 0x68}};
constexpr qdrv_guid EVENT_INTERFACE_ID = {{0x52, 0x9A, 0x1C, 0x3E, 0x64, 0x7B, 0x0F, 0x4D, 0xA8,
                                           0xE2, 0x5C, 0x19, 0xD7, 0xB3, 0xF6, 0x04}};
constexpr qdrv_guid TYPE_LIBRARY_ID = {{0x17, 0x4B, 0x2D, 0x9F, 0x5A, 0xC8, 0x63, 0x4E, 0xB0, 0xD1,
                                        0xE7, 0xA4, 0x6C, 0x29, 0x38, 0xF5}};

// Whether two GUIDs are the same 16 bytes.
bool SameGuid(const qdrv_guid& a, const qdrv_guid& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// ---- Values ---------------------------------------------------------------------------------

// A value the driver owns: what a script names, or a copy of what was put.
struct Value {
  std::uint16_t type = QDRV_VT_EMPTY;
  std::int32_t number = 0;       // I2, I4, BOOL (raw)
  std::u16string text;           // BSTR
  std::uint8_t* data = nullptr;  // BUF, borrowed
  std::int32_t size = 0;
};

// The ABI form of `value`, borrowing its text.
qdrv_value ToAbi(const Value& value) {
  qdrv_value out{};
  out.type = value.type;
  switch (value.type) {
    case QDRV_VT_I2:
      out.u.i2 = static_cast<std::int16_t>(value.number);
      break;
    case QDRV_VT_I4:
      out.u.i4 = value.number;
      break;
    case QDRV_VT_BOOL:
      out.u.boolean = static_cast<std::int16_t>(value.number);
      break;
    case QDRV_VT_BSTR:
      out.u.str.units = reinterpret_cast<const std::uint16_t*>(value.text.data());
      out.u.str.length = static_cast<std::int32_t>(value.text.size());
      break;
    case QDRV_VT_BYREF_UI1:
      out.u.bytes.data = value.data;
      out.u.bytes.size = value.size;
      break;
    default:
      break;
  }
  return out;
}

// A copy of an argument that came in (strings copied, buffers borrowed).
Value FromAbi(const qdrv_value& value) {
  Value out;
  out.type = value.type;
  switch (value.type) {
    case QDRV_VT_I2:
      out.number = value.u.i2;
      break;
    case QDRV_VT_I4:
      out.number = value.u.i4;
      break;
    case QDRV_VT_BOOL:
      out.number = value.u.boolean;
      break;
    case QDRV_VT_BSTR:
      if (value.u.str.units != nullptr && value.u.str.length > 0) {
        out.text.assign(reinterpret_cast<const char16_t*>(value.u.str.units),
                        static_cast<std::size_t>(value.u.str.length));
      }
      break;
    case QDRV_VT_BYREF_UI1:
      out.data = value.u.bytes.data;
      out.size = value.u.bytes.size;
      break;
    default:
      break;
  }
  return out;
}

// Text for the log: backslashes doubled, control bytes as \xHH.
std::string EscapeForLog(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      static const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One argument as the log writes it.
std::string FormatForLog(const qdrv_value& value) {
  switch (value.type) {
    case QDRV_VT_EMPTY:
      return "EMPTY";
    case QDRV_VT_I2:
      return "I2:" + std::to_string(value.u.i2);
    case QDRV_VT_I4:
      return "I4:" + std::to_string(value.u.i4);
    case QDRV_VT_BOOL:
      if (value.u.boolean == -1)
        return "BOOL:true";
      if (value.u.boolean == 0)
        return "BOOL:false";
      return "BOOL:" + std::to_string(value.u.boolean);
    case QDRV_VT_BSTR: {
      if (value.u.str.length < 0 || (value.u.str.length > 0 && value.u.str.units == nullptr)) {
        return "BSTR:<malformed>";
      }
      std::u16string text;
      if (value.u.str.length > 0) {
        text.assign(reinterpret_cast<const char16_t*>(value.u.str.units),
                    static_cast<std::size_t>(value.u.str.length));
      }
      // WideToUtf8 stops at a 0 unit; the log shows it as an escape instead.
      std::string utf8;
      std::size_t start = 0;
      for (std::size_t zero; (zero = text.find(u'\0', start)) != std::u16string::npos;
           start = zero + 1) {
        utf8 += WideToUtf8(std::u16string_view(text).substr(start, zero - start));
        utf8 += '\0';
      }
      utf8 += WideToUtf8(std::u16string_view(text).substr(start));
      return "BSTR:" + EscapeForLog(utf8);
    }
    case QDRV_VT_BYREF_UI1:
      if (value.u.bytes.data == nullptr)
        return "BUF:null";
      return "BUF:" + std::to_string(value.u.bytes.size);
    default:
      return "VT" + std::to_string(value.type);
  }
}

// ---- Log ------------------------------------------------------------------------------------

// Appends one line to the log file, if there is one.
void Log(const std::string& line) {
  const char* path = std::getenv("QUILLET_SCRIPTED_DRIVER_LOG");
  if (path == nullptr || *path == '\0')
    return;
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd)
    return;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

// A call and its arguments as one log line.
std::string FormatCall(const std::string& head, const qdrv_value* args, std::int32_t count) {
  std::string line = head;
  for (std::int32_t i = 0; i < count && args != nullptr; ++i) {
    line += ' ';
    line += FormatForLog(args[i]);
  }
  return line;
}

// A code as 0x-hex, for the log.
std::string HexCode(std::int32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// ---- Script ---------------------------------------------------------------------------------

struct EventSpec {
  std::int32_t dispid = 0;
  std::vector<Value> args;
};

struct OnRule {
  std::int32_t kind = 0;
  std::int32_t dispid = 0;
  std::optional<int> delayMs;  // none: fired during the call
  std::vector<EventSpec> events;
};

struct FailRule {
  std::int32_t code = 0;
  std::string description;
};

struct ReturnRule {
  Value value;
  std::optional<std::string> fill;
};

struct Script {
  std::map<std::pair<std::int32_t, std::int32_t>, FailRule> fails;  // by kind and DISPID
  std::optional<std::int32_t> adviseFailure;
  std::optional<std::int32_t> unadviseFailure;
  std::optional<std::int32_t> createFailure;
  std::map<std::int32_t, Value> gets;
  std::map<std::int32_t, ReturnRule> returns;
  std::vector<OnRule> ons;
  std::vector<std::pair<int, std::vector<EventSpec>>> afters;
  std::map<std::int32_t, std::optional<std::vector<std::uint16_t>>> types;  // none: unreadable
  bool unload = true;
  bool events = true;
  std::uint32_t abiVersion = QUILLET_DRIVER_ABI_VERSION;
  bool leaveWatched = false;
};

// Splits `text` at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// `text` without blanks at either end.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos)
    return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A decimal or 0x-hex number; hex is taken as its low 32 bits, so that codes read naturally.
bool ParseNumber(const std::string& text, std::int32_t& out) {
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const unsigned long long value = std::strtoull(text.c_str() + 2, &end, 16);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull)
      return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return true;
  }
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

// BSTR token text: \\ and \xHH escapes resolved.
bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x') {
      const std::string hex = text.substr(i + 2, 2);
      char* end = nullptr;
      const unsigned long byte = std::strtoul(hex.c_str(), &end, 16);
      if (hex.size() != 2 || *end != '\0')
        return false;
      out += static_cast<char>(byte);
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// One <value> token.
bool ParseValue(const std::string& token, Value& out) {
  out = Value{};
  const auto colon = token.find(':');
  const std::string tag = colon == std::string::npos ? "" : token.substr(0, colon);
  const std::string rest = colon == std::string::npos ? token : token.substr(colon + 1);
  if (tag.empty() || tag == "I4") {
    out.type = QDRV_VT_I4;
    return ParseNumber(rest, out.number);
  }
  if (tag == "I2") {
    out.type = QDRV_VT_I2;
    return ParseNumber(rest, out.number) && out.number >= INT16_MIN && out.number <= INT16_MAX;
  }
  if (tag == "BOOL") {
    out.type = QDRV_VT_BOOL;
    if (rest == "true") {
      out.number = -1;
    } else if (rest == "false") {
      out.number = 0;
    } else {
      return false;
    }
    return true;
  }
  if (tag == "BSTR") {
    out.type = QDRV_VT_BSTR;
    std::string utf8;
    if (!Unescape(rest, utf8))
      return false;
    out.text = Utf8ToWide(utf8);
    return true;
  }
  return false;
}

// A call kind by name.
bool ParseKind(const std::string& word, std::int32_t& kind) {
  if (word == "method") {
    kind = QDRV_DISPATCH_METHOD;
  } else if (word == "get") {
    kind = QDRV_DISPATCH_PROPERTYGET;
  } else if (word == "put") {
    kind = QDRV_DISPATCH_PROPERTYPUT;
  } else {
    return false;
  }
  return true;
}

// "<N>ms".
bool ParseDelay(const std::string& word, int& ms) {
  std::int32_t value = 0;
  if (word.size() < 3 || word.compare(word.size() - 2, 2, "ms") != 0)
    return false;
  if (!ParseNumber(word.substr(0, word.size() - 2), value) || value < 0)
    return false;
  ms = value;
  return true;
}

// "<dispid> <value>...; ..."
bool ParseEvents(const std::string& text, std::vector<EventSpec>& events) {
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ';');) {
    const std::vector<std::string> words = Words(part);
    if (words.empty())
      continue;
    EventSpec event;
    if (!ParseNumber(words[0], event.dispid))
      return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      Value value;
      if (!ParseValue(words[i], value))
        return false;
      event.args.push_back(value);
    }
    events.push_back(std::move(event));
  }
  return true;
}

// A parameter type by name.
bool ParseTypeName(const std::string& word, std::uint16_t& type) {
  static const std::map<std::string, std::uint16_t> names = {
      {"I2", QDRV_VT_I2},     {"I4", QDRV_VT_I4},         {"BOOL", QDRV_VT_BOOL},
      {"BSTR", QDRV_VT_BSTR}, {"BUF", QDRV_VT_BYREF_UI1}, {"VARIANT", QDRV_VT_VARIANT}};
  const auto it = names.find(word);
  if (it == names.end())
    return false;
  type = it->second;
  return true;
}

// The text after the first `count` words of `line`.
std::string RestAfterWords(const std::string& line, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos)
      return "";
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos)
      return "";
  }
  return Trim(line.substr(at));
}

// One directive line into `script`.
bool ParseLine(const std::string& line, Script& script) {
  const std::vector<std::string> w = Words(line);
  const std::string& head = w[0];
  std::int32_t kind = 0;
  std::int32_t dispid = 0;
  std::int32_t code = 0;
  if (head == "fail" && w.size() >= 3 &&
      (w[1] == "advise" || w[1] == "unadvise" || w[1] == "create")) {
    if (w.size() != 3 || !ParseNumber(w[2], code))
      return false;
    (w[1] == "advise"     ? script.adviseFailure
     : w[1] == "unadvise" ? script.unadviseFailure
                          : script.createFailure) = code;
    return true;
  }
  if (head == "fail") {
    if (w.size() < 4 || !ParseKind(w[1], kind) || !ParseNumber(w[2], dispid) ||
        !ParseNumber(w[3], code)) {
      return false;
    }
    script.fails[{kind, dispid}] = FailRule{code, RestAfterWords(line, 4)};
    return true;
  }
  if (head == "get") {
    Value value;
    if (w.size() != 3 || !ParseNumber(w[1], dispid) || !ParseValue(w[2], value))
      return false;
    script.gets[dispid] = value;
    return true;
  }
  if (head == "return") {
    ReturnRule rule;
    if (w.size() < 3 || !ParseNumber(w[1], dispid) || !ParseValue(w[2], rule.value))
      return false;
    if (w.size() > 3) {
      if (w[3] != "fill")
        return false;
      rule.fill = RestAfterWords(line, 4);
    }
    script.returns[dispid] = rule;
    return true;
  }
  if (head == "on" || head == "after") {
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      return false;
    const std::vector<std::string> h = Words(line.substr(0, colon));
    OnRule rule;
    int delay = 0;
    if (head == "after") {
      if (h.size() != 2 || !ParseDelay(h[1], delay))
        return false;
      script.afters.emplace_back(delay, std::vector<EventSpec>{});
      return ParseEvents(line.substr(colon + 1), script.afters.back().second);
    }
    if (h.size() != 3 && h.size() != 5)
      return false;
    if (!ParseKind(h[1], rule.kind) || !ParseNumber(h[2], rule.dispid))
      return false;
    if (h.size() == 5) {
      if (h[3] != "after" || !ParseDelay(h[4], delay))
        return false;
      rule.delayMs = delay;
    }
    if (!ParseEvents(line.substr(colon + 1), rule.events))
      return false;
    script.ons.push_back(std::move(rule));
    return true;
  }
  if (head == "types") {
    if (w.size() < 2 || !ParseNumber(w[1], dispid))
      return false;
    if (w.size() == 3 && w[2] == "none") {
      script.types[dispid] = std::nullopt;
      return true;
    }
    std::vector<std::uint16_t> types;
    for (std::size_t i = 2; i < w.size(); ++i) {
      std::uint16_t type = 0;
      if (!ParseTypeName(w[i], type))
        return false;
      types.push_back(type);
    }
    script.types[dispid] = types;
    return true;
  }
  if (head == "unload" && w.size() == 2 && (w[1] == "yes" || w[1] == "no")) {
    script.unload = w[1] == "yes";
    return true;
  }
  if (head == "no-events" && w.size() == 1) {
    script.events = false;
    return true;
  }
  if (head == "leave-watched" && w.size() == 1) {
    script.leaveWatched = true;
    return true;
  }
  if (head == "abi-version" && w.size() == 2 && ParseNumber(w[1], code)) {
    script.abiVersion = static_cast<std::uint32_t>(code);
    return true;
  }
  return false;
}

// Reads the script named by the environment; false (with a log line) when it cannot.
bool LoadScript(Script& script) {
  const char* path = std::getenv("QUILLET_SCRIPTED_DRIVER");
  if (path == nullptr || *path == '\0')
    return true;
  std::ifstream in(path);
  if (!in) {
    Log(std::string("script-error 0: cannot read ") + path);
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#')
      continue;
    if (!ParseLine(text, script)) {
      Log("script-error " + std::to_string(number) + ": " + EscapeForLog(text));
      return false;
    }
  }
  return true;
}

// ---- Members --------------------------------------------------------------------------------

// The type of a known property (the driver's own, protocol/dispid_arguments.h), or EMPTY for
// an unknown one.
std::uint16_t PropertyType(std::int32_t dispid) {
  using Type = quillet_protocol::dispid::PropertyType;
  const std::optional<Type> type = quillet_protocol::dispid::PropertyTypeOf(dispid);
  if (!type)
    return QDRV_VT_EMPTY;
  switch (*type) {
    case Type::I2:
      return QDRV_VT_I2;
    case Type::I4:
      return QDRV_VT_I4;
    case Type::Text:
      return QDRV_VT_BSTR;
    case Type::Bool:
      return QDRV_VT_BOOL;
  }
  return QDRV_VT_EMPTY;
}

// What a known method returns unless the script says otherwise.
Value DefaultMethodResult(std::int32_t dispid) {
  Value value;
  if (dispid == 17 || dispid == 18 || dispid == 26) {
    value.type = QDRV_VT_BOOL;
    value.number = -1;
  } else if (dispid == 125) {
    value.type = QDRV_VT_BSTR;  // no reason
  } else {
    value.type = QDRV_VT_I4;
  }
  return value;
}

// Hands `value` to the caller as a result; a string is a malloc'd copy the caller frees.
void SetResult(const Value& value, qdrv_value* result) {
  if (result == nullptr)
    return;
  *result = ToAbi(value);
  if (value.type == QDRV_VT_BSTR) {
    const std::size_t units = value.text.size();
    auto* copy = static_cast<std::uint16_t*>(std::malloc((units == 0 ? 1 : units) * 2));
    if (copy == nullptr) {
      *result = qdrv_value{};
      return;
    }
    std::memcpy(copy, value.text.data(), units * 2);
    result->u.str.units = copy;
  }
}

// Writes a failure's description into the caller's buffer, cut to fit and 0-terminated.
void WriteError(const std::string& description, std::uint16_t* error, std::int32_t capacity) {
  if (error == nullptr || capacity <= 0)
    return;
  const std::u16string text = Utf8ToWide(description);
  const std::size_t units = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
  std::memcpy(error, text.data(), units * 2);
  error[units] = 0;
}

// ---- Objects --------------------------------------------------------------------------------

struct ScriptedObject;

// A one-shot timer whose expiry the host's loop notices; its events fire from there.
struct Timer {
  ScriptedObject* owner = nullptr;  // null once the object is gone
  UniqueFd fd;
  std::vector<EventSpec> events;
};

struct Connection {
  std::uint32_t cookie = 0;
  qdrv_event_sink sink{};
};

struct ScriptedObject : qdrv_object {
  qdrv_object_vtbl table{};
  const qdrv_host* host = nullptr;
  Script script;
  std::map<std::int32_t, Value> lastPut;
  std::vector<Connection> connections;
  std::uint32_t nextCookie = 1;
  std::vector<std::unique_ptr<Timer>> timers;
};

int liveObjects = 0;
bool unloadAllowed = true;
// Timers of objects released with "leave-watched": kept (and their descriptors open) until the
// library is unloaded, since the host may still call them.
std::vector<std::unique_ptr<Timer>> abandonedTimers;

ScriptedObject& Self(qdrv_object* self) {
  return static_cast<ScriptedObject&>(*self);
}

// Fires one event at every advised sink (at a copy of the list: a sink may unadvise).
void Fire(ScriptedObject& object, const EventSpec& event) {
  std::vector<qdrv_value> args;
  for (const Value& value : event.args)
    args.push_back(ToAbi(value));
  Log(FormatCall("event " + std::to_string(event.dispid), args.data(),
                 static_cast<std::int32_t>(args.size())));
  const std::vector<Connection> connections = object.connections;
  for (const Connection& connection : connections) {
    connection.sink.invoke(connection.sink.context, event.dispid, args.data(),
                           static_cast<std::int32_t>(args.size()));
  }
}

// qdrv_host ready callback of a timer: consumes the expiry and fires the timer's events.
void TimerReady(void* argument) {
  Timer& timer = *static_cast<Timer*>(argument);
  std::uint64_t expirations = 0;
  if (::read(timer.fd.get(), &expirations, sizeof expirations) != sizeof expirations)
    return;
  if (timer.owner == nullptr)
    return;
  // Copied: a sink may call back into the object while these fire.
  const std::vector<EventSpec> events = timer.events;
  ScriptedObject& owner = *timer.owner;
  for (const EventSpec& event : events)
    Fire(owner, event);
}

// Starts a timer that fires `events` after `ms` through the host's loop.
void StartTimer(ScriptedObject& object, int ms, const std::vector<EventSpec>& events) {
  auto timer = std::make_unique<Timer>();
  timer->owner = &object;
  timer->events = events;
  timer->fd.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (ms == 0)
    when.it_value.tv_nsec = 1;  // a zero time would disarm the timer
  if (!timer->fd || ::timerfd_settime(timer->fd.get(), 0, &when, nullptr) != 0 ||
      object.host->watch_fd(object.host->context, timer->fd.get(), &TimerReady, timer.get()) !=
          QDRV_S_OK) {
    Log("watch-failed");
    return;
  }
  object.timers.push_back(std::move(timer));
}

// Fires (or schedules) the events of every "on" rule for this call.
void RunOnRules(ScriptedObject& object, std::int32_t kind, std::int32_t dispid) {
  const std::vector<OnRule> rules = object.script.ons;
  for (const OnRule& rule : rules) {
    if (rule.kind != kind || rule.dispid != dispid)
      continue;
    if (rule.delayMs) {
      StartTimer(object, *rule.delayMs, rule.events);
    } else {
      for (const EventSpec& event : rule.events)
        Fire(object, event);
    }
  }
}

// Whether the object answers for this member.
bool IsMember(const ScriptedObject& object, std::int32_t kind, std::int32_t dispid) {
  if (object.script.fails.count({kind, dispid}) != 0)
    return true;
  if (kind == QDRV_DISPATCH_METHOD) {
    return MethodArgumentCount(dispid) >= 0 || object.script.returns.count(dispid) != 0;
  }
  return PropertyType(dispid) != QDRV_VT_EMPTY || object.script.gets.count(dispid) != 0 ||
         object.lastPut.count(dispid) != 0;
}

// vtbl.release.
void Release(qdrv_object* self) {
  ScriptedObject* object = &Self(self);
  Log("release");
  for (auto& timer : object->timers) {
    if (object->script.leaveWatched) {
      timer->owner = nullptr;
      abandonedTimers.push_back(std::move(timer));
    } else {
      object->host->unwatch_fd(object->host->context, timer->fd.get());
    }
  }
  delete object;
  --liveObjects;
}

// vtbl.invoke: logs the call, runs its "on" rules, then answers as the script says.
std::int32_t Invoke(qdrv_object* self, std::int32_t dispid, std::int32_t kind,
                    const qdrv_value* args, std::int32_t count, qdrv_value* result,
                    std::uint16_t* error, std::int32_t errorCapacity) {
  ScriptedObject& object = Self(self);
  const char* name = kind == QDRV_DISPATCH_METHOD        ? "method"
                     : kind == QDRV_DISPATCH_PROPERTYGET ? "get"
                     : kind == QDRV_DISPATCH_PROPERTYPUT ? "put"
                                                         : nullptr;
  if (name == nullptr || count < 0 || (count > 0 && args == nullptr)) {
    Log("invoke-invalid " + std::to_string(dispid));
    return QDRV_E_INVALIDARG;
  }
  Log(FormatCall(std::string(name) + " " + std::to_string(dispid), args, count));

  std::int32_t code = QDRV_S_OK;
  const auto fail = object.script.fails.find({kind, dispid});
  if (fail != object.script.fails.end()) {
    code = fail->second.code;
  } else if (!IsMember(object, kind, dispid)) {
    code = QDRV_DISP_E_MEMBERNOTFOUND;
  } else if (kind == QDRV_DISPATCH_PROPERTYPUT) {
    if (count != 1) {
      code = QDRV_DISP_E_BADPARAMCOUNT;
    } else {
      object.lastPut[dispid] = FromAbi(args[0]);
    }
  } else if (kind == QDRV_DISPATCH_PROPERTYGET) {
    if (count != 0)
      code = QDRV_DISP_E_BADPARAMCOUNT;
  } else {
    const int expected = MethodArgumentCount(dispid);
    if (expected >= 0 && count != expected)
      code = QDRV_DISP_E_BADPARAMCOUNT;
  }

  RunOnRules(object, kind, dispid);

  if (code < 0) {
    if (fail != object.script.fails.end())
      WriteError(fail->second.description, error, errorCapacity);
    return code;
  }
  if (kind == QDRV_DISPATCH_PROPERTYGET) {
    const auto scripted = object.script.gets.find(dispid);
    const auto put = object.lastPut.find(dispid);
    Value value;
    if (scripted != object.script.gets.end()) {
      value = scripted->second;
    } else if (put != object.lastPut.end()) {
      value = put->second;
    } else {
      const std::uint16_t type = PropertyType(dispid);
      value.type = type == QDRV_VT_EMPTY ? std::uint16_t{QDRV_VT_I4} : type;
    }
    SetResult(value, result);
  } else if (kind == QDRV_DISPATCH_METHOD) {
    const auto scripted = object.script.returns.find(dispid);
    if (scripted == object.script.returns.end()) {
      SetResult(DefaultMethodResult(dispid), result);
    } else {
      if (scripted->second.fill) {
        const std::string& bytes = *scripted->second.fill;
        for (std::int32_t i = 0; i < count; ++i) {
          if (args[i].type != QDRV_VT_BYREF_UI1 || args[i].u.bytes.data == nullptr)
            continue;
          const std::size_t room =
              args[i].u.bytes.size > 0 ? static_cast<std::size_t>(args[i].u.bytes.size) : 0;
          std::memcpy(args[i].u.bytes.data, bytes.data(), std::min(room, bytes.size()));
          break;
        }
      }
      SetResult(scripted->second.value, result);
    }
  }
  return QDRV_S_OK;
}

// vtbl.event_interface.
std::int32_t EventInterface(qdrv_object* self, qdrv_guid* typeLibrary, qdrv_guid* interfaceId,
                            std::uint16_t* majorVersion, std::uint16_t* minorVersion) {
  Log("event-interface");
  if (!Self(self).script.events)
    return QDRV_E_NOINTERFACE;
  if (typeLibrary)
    *typeLibrary = TYPE_LIBRARY_ID;
  if (interfaceId)
    *interfaceId = EVENT_INTERFACE_ID;
  if (majorVersion)
    *majorVersion = 1;
  if (minorVersion)
    *minorVersion = 0;
  return QDRV_S_OK;
}

// vtbl.event_parameter_types.
std::int32_t EventParameterTypes(qdrv_object* self, std::int32_t dispid, std::uint16_t* types,
                                 std::int32_t capacity, std::int32_t* count) {
  const ScriptedObject& object = Self(self);
  std::vector<std::uint16_t> declared;
  const auto scripted = object.script.types.find(dispid);
  if (scripted != object.script.types.end()) {
    if (!scripted->second)
      return QDRV_DISP_E_MEMBERNOTFOUND;
    declared = *scripted->second;
  } else if (dispid >= 1 && dispid <= 9) {
    declared = {QDRV_VT_I4};
  } else {
    return QDRV_DISP_E_MEMBERNOTFOUND;
  }
  if (count == nullptr || (capacity > 0 && types == nullptr))
    return QDRV_E_INVALIDARG;
  for (std::size_t i = 0; i < declared.size() && i < static_cast<std::size_t>(capacity); ++i) {
    types[i] = declared[i];
  }
  *count = static_cast<std::int32_t>(declared.size());
  return QDRV_S_OK;
}

// vtbl.advise.
std::int32_t Advise(qdrv_object* self, const qdrv_guid* interfaceId, const qdrv_event_sink* sink,
                    std::uint32_t* cookie) {
  ScriptedObject& object = Self(self);
  std::int32_t code = QDRV_S_OK;
  if (interfaceId == nullptr || sink == nullptr || sink->invoke == nullptr || cookie == nullptr) {
    code = QDRV_E_INVALIDARG;
  } else if (!SameGuid(*interfaceId, EVENT_INTERFACE_ID)) {
    code = QDRV_CONNECT_E_NOCONNECTION;
  } else if (object.script.adviseFailure) {
    code = *object.script.adviseFailure;
  }
  if (code < 0) {
    Log("advise-failed");
    return code;
  }
  *cookie = object.nextCookie++;
  object.connections.push_back(Connection{*cookie, *sink});
  Log("advise " + std::to_string(*cookie));
  return QDRV_S_OK;
}

// vtbl.unadvise.
std::int32_t Unadvise(qdrv_object* self, const qdrv_guid* interfaceId, std::uint32_t cookie) {
  ScriptedObject& object = Self(self);
  Log("unadvise " + std::to_string(cookie));
  if (object.script.unadviseFailure)
    return *object.script.unadviseFailure;
  if (interfaceId == nullptr || !SameGuid(*interfaceId, EVENT_INTERFACE_ID)) {
    return QDRV_CONNECT_E_NOCONNECTION;
  }
  for (auto it = object.connections.begin(); it != object.connections.end(); ++it) {
    if (it->cookie == cookie) {
      object.connections.erase(it);
      return QDRV_S_OK;
    }
  }
  return QDRV_CONNECT_E_NOCONNECTION;
}

}  // namespace

// Hands out a scripted object for the known class and interface, set up from its script.
extern "C" std::int32_t DllGetClassObject(std::uint32_t abiVersion, const qdrv_host* host,
                                          const qdrv_guid* classId, const qdrv_guid* interfaceId,
                                          qdrv_object** object) {
  if (object == nullptr)
    return QDRV_E_INVALIDARG;
  *object = nullptr;
  if (abiVersion != QUILLET_DRIVER_ABI_VERSION || host == nullptr ||
      host->abi_version != QUILLET_DRIVER_ABI_VERSION || host->watch_fd == nullptr ||
      host->unwatch_fd == nullptr) {
    return QDRV_E_FAIL;
  }
  if (classId == nullptr || !SameGuid(*classId, CLASS_ID))
    return QDRV_CLASS_E_CLASSNOTAVAILABLE;
  if (interfaceId == nullptr || !SameGuid(*interfaceId, INTERFACE_ID))
    return QDRV_E_NOINTERFACE;

  auto created = std::make_unique<ScriptedObject>();
  if (!LoadScript(created->script))
    return QDRV_E_FAIL;
  if (created->script.createFailure) {
    Log("create-failed " + HexCode(*created->script.createFailure));
    return *created->script.createFailure;
  }
  created->table = qdrv_object_vtbl{created->script.abiVersion, &Release, &Invoke,  &EventInterface,
                                    &EventParameterTypes,       &Advise,  &Unadvise};
  created->vtbl = &created->table;
  created->host = host;
  unloadAllowed = created->script.unload;
  Log("create");
  ++liveObjects;
  ScriptedObject* raw = created.release();
  for (const auto& [ms, events] : raw->script.afters)
    StartTimer(*raw, ms, events);
  *object = raw;
  return QDRV_S_OK;
}

// Agrees to be unloaded when no object lives and the last script did not say "unload no".
extern "C" std::int32_t DllCanUnloadNow() {
  const bool yes = liveObjects == 0 && unloadAllowed;
  Log(yes ? "can-unload-now yes" : "can-unload-now no");
  return yes ? QDRV_S_OK : QDRV_S_FALSE;
}

#include "common/posix/content_type.h"

#include <magic.h>

#include <memory>
#include <string_view>

#include "common/ascii.h"

namespace quillet_common::posix {
namespace {

struct MagicCloser {
  void operator()(magic_t cookie) const { magic_close(cookie); }
};
using Magic = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser>;

// libmagic's answer with MAGIC_MIME, "type/subtype; charset=name", split in two.
void ReadMimeAnswer(std::string_view answer, ContentType& found) {
  const std::size_t semicolon = answer.find(';');
  std::string_view type = answer.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ')
    type.remove_suffix(1);
  if (type.find('/') == std::string_view::npos)
    return;
  found.mimeType = AsciiLowered(type);
  constexpr std::string_view kCharset = "charset=";
  const std::size_t charset = answer.find(kCharset);
  if (charset == std::string_view::npos)
    return;
  const std::string_view name = answer.substr(charset + kCharset.size());
  // An empty file is neither; "binary" is libmagic's name for no character set.
  found.text = !name.empty() && name != "binary" && found.mimeType != "application/x-empty";
}

}  // namespace

bool PrintsAsText(const ContentType& content) {
  const std::string_view type = content.mimeType;
  return content.text && type != "application/postscript" && type != "application/pdf" &&
         !type.starts_with("image/");
}

ContentType ContentTypeOfFile(const std::string& path) {
  ContentType found;
  // A cookie of its own each time: libmagic's are not to be shared between threads.
  const Magic cookie(
      magic_open(MAGIC_MIME | MAGIC_SYMLINK | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS));
  if (!cookie || magic_load(cookie.get(), nullptr) != 0)
    return found;
  const char* answer = magic_file(cookie.get(), path.c_str());
  if (answer != nullptr)
    ReadMimeAnswer(answer, found);
  return found;
}

}  // namespace quillet_common::posix

#include "common/posix/private_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillet_common::posix {
namespace {

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

bool PrivateFolder::Create(std::string_view namePrefix) {
  std::string pattern = TemporaryFolder() + "/" + std::string(namePrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp makes it 0700
    return false;
  path_ = pattern;
  return true;
}

}  // namespace quillet_common::posix

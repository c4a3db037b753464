// A private temporary folder, removed with everything in it when its owner is done.
#pragma once

#include <string>
#include <string_view>

namespace quillet_common::posix {

// A private temporary folder (mode 0700), removed with all it holds with the object, unless
// Release()d.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder <temporary folder>/<namePrefix><six random characters>, the temporary
  // folder being $TMPDIR when it is an absolute path, else /tmp; false (errno tells) when it
  // cannot be made.
  bool Create(std::string_view namePrefix);
  const std::string& path() const { return path_; }
  // Hands the removal over to someone else (a command that removes it when it ends).
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace quillet_common::posix

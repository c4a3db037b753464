/*
 * Identifies files by device and inode instead of by path: the caller's descriptors give the list
 * of files to find, and walking the other process's descriptor folder strikes them off until none
 * is left or the entries run out.
 */
#include "process_open_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace quillet_host::detail {

namespace {

struct FileId {
  dev_t device;
  ino_t inode;
};

bool operator==(const FileId& a, const FileId& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

bool ProcessHasOpen(pid_t pid, std::span<const int> ours) {
  std::vector<FileId> missing;
  for (const int fd : ours) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
      return false;
    missing.push_back({info.st_dev, info.st_ino});
  }
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> table(::opendir(folder.c_str()), ::closedir);
  if (table == nullptr)
    return false;
  while (!missing.empty()) {
    const dirent* entry = ::readdir(table.get());
    if (entry == nullptr)
      break;
    // Each entry links to the open file itself, also to one whose name is gone.
    struct stat info {};
    // Skips "." and "..", and a descriptor that was closed after its entry was listed.
    if (entry->d_name[0] == '.' || ::stat((folder + "/" + entry->d_name).c_str(), &info) != 0)
      continue;
    // Removes all equal entries, so one descriptor there answers for several of ours on the same
    // file.
    std::erase(missing, FileId{info.st_dev, info.st_ino});
  }
  return missing.empty();
}

}  // namespace quillet_host::detail

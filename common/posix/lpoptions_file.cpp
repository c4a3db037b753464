/*
 * Rewrites the text of an lpoptions file line by line, and applies such rewrites to the file on
 * disk. The text functions touch no file: they take each line's keyword and name through ReadEntry
 * and copy kept lines with their line ends, since the pieces are joined with nothing between.
 * EditLpoptionsFile runs a caller's rewrite between taking the lock and replacing the file. It and
 * OthersCanReadLpoptions resolve symlinks first, so the folder and permission bits they look at
 * are those of the file a link names.
 */
#include "common/posix/lpoptions_file.h"
#include "common/text_lines.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/ascii.h"
#include "common/errno_reason.h"
#include "common/posix/atomic_replace.h"
#include "common/posix/file_io.h"
#include "common/posix/unique_fd.h"
#include "common/posix/user_folders.h"

namespace quillet_common::posix {
namespace {

std::size_t WordEnd(std::string_view line, std::size_t at) {
  while (at < line.size() && !IsBlank(line[at]))
    ++at;
  return at;
}

// One line taken apart: its keyword, the name after it, and where the name ends.
struct EntryLine {
  // Views into the line that was read, so they must not outlive its text; both are empty for a
  // blank line.
  std::string_view keyword;
  std::string_view name;
  std::size_t nameEnd = 0;
};

// "Dest office/duplex sides=two" gives keyword "Dest", name "office/duplex" and nameEnd 18. A
// missing word comes out empty, because its start and end coincide.
EntryLine ReadEntry(std::string_view line) {
  EntryLine entry;
  const std::size_t keywordStart = SkipBlanks(line, 0);
  const std::size_t keywordEnd = WordEnd(line, keywordStart);
  entry.keyword = line.substr(keywordStart, keywordEnd - keywordStart);
  const std::size_t nameStart = SkipBlanks(line, keywordEnd);
  entry.nameEnd = WordEnd(line, nameStart);
  entry.name = line.substr(nameStart, entry.nameEnd - nameStart);
  return entry;
}

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  // A file right under the root, "/lpoptions", has its slash at 0, where the cut would leave an
  // empty folder name.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, symlinks followed; the path itself when the file does not exist yet.
bool ResolvePath(const std::string& path, std::string& resolved, std::string& reason) {
  std::array<char, PATH_MAX> buffer{};
  if (::realpath(path.c_str(), buffer.data()) != nullptr) {
    resolved = buffer.data();
    return true;
  }
  // ENOENT also covers a missing folder, so a first edit can go on and make both.
  if (errno != ENOENT) {
    reason = SystemError("cannot find " + path);
    return false;
  }
  resolved = path;
  return true;
}

}  // namespace

std::string UserLpoptionsPath() {
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.cups/lpoptions";
}

std::string WithoutQueueOptions(std::string_view lpoptions, std::string_view queue, bool& changed) {
  changed = false;
  std::string result;
  result.reserve(lpoptions.size());
  for (const std::string_view line : SplitLines(lpoptions)) {
    const EntryLine entry = ReadEntry(line);
    const bool isDefault = AsciiEqualsIgnoringCase(entry.keyword, "Default");
    // "name/instance" is a preset of its own, kept as the user made it.
    if ((!isDefault && !AsciiEqualsIgnoringCase(entry.keyword, "Dest")) ||
        entry.name.find('/') != std::string_view::npos ||
        !AsciiEqualsIgnoringCase(entry.name, queue)) {
      result += line;
      continue;
    }
    // Blanks after the name are not options, so such a "Default" line is kept whole and `changed`
    // is left alone.
    const bool hasOptions = SkipBlanks(line, entry.nameEnd) < line.size();
    if (isDefault) {
      if (hasOptions) {
        // The cut takes the line end away with the options, so it is put back in its own form:
        // "Default office sides=two\r\n" becomes "Default office\r\n", and a last line without an
        // end stays without one.
        result += line.substr(0, entry.nameEnd);
        result += line.ends_with("\r\n") ? "\r\n" : (line.ends_with('\n') ? "\n" : "");
        changed = true;
      } else {
        result += line;
      }
    } else {
      changed = true;  // a "Dest" line for the queue holds nothing but options
    }
  }
  return result;
}

std::string WithoutDestination(std::string_view lpoptions, std::string_view destination,
                               bool& changed) {
  return WithoutDestinations(
      lpoptions, [&](std::string_view name) { return AsciiEqualsIgnoringCase(name, destination); },
      changed);
}

std::string WithoutDestinations(std::string_view lpoptions,
                                const std::function<bool(std::string_view name)>& drop,
                                bool& changed) {
  changed = false;
  std::string result;
  result.reserve(lpoptions.size());
  for (const std::string_view line : SplitLines(lpoptions)) {
    const EntryLine entry = ReadEntry(line);
    // "Default" lines and "Dest" lines without a name are kept without asking `drop`.
    if (AsciiEqualsIgnoringCase(entry.keyword, "Dest") && !entry.name.empty() && drop(entry.name)) {
      changed = true;
      continue;
    }
    result += line;
  }
  return result;
}

std::string WithDestination(std::string_view lpoptions, std::string_view destination,
                            std::string_view options) {
  // In front, the new line needs no care for a text whose last line has no line end; appended
  // there, it would run into that line.
  std::string result = "Dest ";
  result += destination;
  if (!options.empty()) {
    result += ' ';
    result += options;
  }
  result += '\n';
  bool ignored = false;
  return result + WithoutDestination(lpoptions, destination, ignored);
}

bool IsLpoptionsWord(std::string_view word, bool isValue) {
  if (word.empty())
    return false;
  for (const char c : word) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and be refused as a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || (c == '=' && !isValue))
      return false;
  }
  return true;
}

bool OthersCanReadLpoptions(const std::string& path) {
  std::string resolved, ignored;
  if (!ResolvePath(path, resolved, ignored))
    return true;
  struct stat folder {};
  if (::stat(FolderOf(resolved).c_str(), &folder) != 0)
    return false;  // made anew, with mode 0700
  // One bit for group or others is enough here and below: folder 0755 with file 0644 gives true,
  // folder 0700 with the same file gives false.
  const bool folderOpen = (folder.st_mode & (S_IXGRP | S_IXOTH)) != 0;
  struct stat file {};
  if (::stat(resolved.c_str(), &file) != 0)
    return false;  // made anew, with mode 0600
  return folderOpen && (file.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool EditLpoptionsFile(const std::string& path,
                       const std::function<std::string(std::string_view, bool& changed)>& edit,
                       std::string& reason, mode_t newFileMode, mode_t* mode) {
  std::string resolved;
  if (!ResolvePath(path, resolved, reason))
    return false;
  const std::string folder = FolderOf(resolved);
  // Comes before the lock, whose file lies in this folder. Only the last level is made; its parent
  // must exist.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = SystemError("cannot make " + folder);
    return false;
  }
  // The lock file is only ever locked, never written: its content does not matter.
  const std::string lockPath = resolved + ".lock";
  const UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    reason = SystemError("cannot open " + lockPath);
    return false;
  }
  int locked = 0;
  // A signal can break off the wait for another holder, which is then taken up again.
  while ((locked = ::flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    reason = SystemError("cannot lock " + lockPath);
    return false;
  }
  std::string text;
  mode_t fileMode = newFileMode;
  // Read only once the lock is held: two programs starting from the same text would otherwise each
  // replace the file, and the later one would undo the other's edit.
  if (!ReadRegularFile(resolved, text, &fileMode)) {
    if (errno != ENOENT) {
      reason = SystemError("cannot read " + resolved);
      return false;
    }
    text.clear();
    fileMode = newFileMode;
  }
  // Set before the edit runs, so the caller gets the bits even when nothing changes.
  if (mode != nullptr)
    *mode = fileMode;
  bool changed = false;
  const std::string updated = edit(text, changed);
  // The flag alone decides, not a comparison of the texts; without it no file is written, nor made
  // when there was none.
  if (!changed)
    return true;
  // A preference file: replaced whole, without waiting for the disk. The lock goes with `lock`.
  return ReplaceFileAtomically(resolved, updated, fileMode, reason, {}, Durability::Unflushed);
}

}  // namespace quillet_common::posix

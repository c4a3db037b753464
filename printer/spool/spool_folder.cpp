#include "spool/spool_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/errno_reason.h"
#include "protocol/cups_queue_name.h"
#include "spool/job_stream.h"

namespace quillet_printer::spool {
namespace {

// Nanoseconds since the epoch: the order of claims.
std::int64_t NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// The text of errno, for error messages.
std::string ErrnoText(int error) {
  return quillet_common::ErrnoReason(error);
}

// A path that reaches `name` inside the folder open as `folderFd` without resolving the folder's
// path again (and short enough for sun_path whatever the folder's own path is).
std::string ThroughFolder(int folderFd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(folderFd) + "/" + std::string(name);
}

// Fills a Unix socket address for `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// `count` random bytes as lower-case hex; empty when the kernel gives none.
std::string RandomHex(std::size_t count) {
  std::array<unsigned char, 32> bytes{};
  count = std::min(count, bytes.size());
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return "";
    got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0xF];
  }
  return text;
}

// Opens the queue's listener folder without following a symlink at the queue's name. Neither
// the spool folder nor the listener folder is listable by others, so a listener opens them as
// paths only; the backend (root), which lists the claims, opens the listener folder with
// `forListing`. With `create`, a missing folder is made with mode 1733. `missing` tells a
// folder that is not there.
UniqueFd OpenListenerFolder(std::string_view queue, bool create, bool forListing, bool& missing,
                            std::string& error) {
  missing = false;
  if (!IsValidQueueName(queue)) {
    error = "invalid queue name \"" + std::string(queue) + "\"";
    return {};
  }
  const std::string spool = SpoolDirectory();
  UniqueFd spoolFd(open(spool.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!spoolFd) {
    missing = errno == ENOENT;
    error = "cannot open the spool folder " + spool + ": " + ErrnoText(errno);
    return {};
  }
  const std::string name(queue);
  const int flags = (forListing ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(openat(spoolFd.get(), name.c_str(), flags));
  if (!folder && errno == ENOENT && create) {
    if (mkdirat(spoolFd.get(), name.c_str(), quillet_protocol::LISTENER_FOLDER_MODE) != 0 &&
        errno != EEXIST) {
      error = "cannot create the listener folder " + spool + "/" + name + ": " + ErrnoText(errno);
      return {};
    }
    folder.reset(openat(spoolFd.get(), name.c_str(), flags));
    struct stat info {};
    // The umask trims the mode mkdirat gave; only the folder's creator may set it right. The
    // path through the descriptor is the folder itself, whatever happens to its name.
    if (folder && fstat(folder.get(), &info) == 0 && info.st_uid == geteuid()) {
      chmod(("/proc/self/fd/" + std::to_string(folder.get())).c_str(),
            quillet_protocol::LISTENER_FOLDER_MODE);
    }
  }
  if (!folder) {
    const int openError = errno;
    missing = openError == ENOENT;
    error = "cannot open the listener folder " + spool + "/" + name + ": " +
            (openError == ELOOP || openError == ENOTDIR ? "it is not a folder (symbolic link?)"
                                                        : ErrnoText(openError));
    return {};
  }
  return folder;
}

// Writes a claim file atomically: its content (the claim's time, uuid or secret) goes to a
// temporary file of the listener's own, which is then renamed to `name`.
bool WriteClaim(int folderFd, const std::string& stem, const std::string& name,
                quillet_protocol::ClaimContent claim) {
  const std::string temporary = "." + stem + ".tmp";
  {
    UniqueFd file(openat(folderFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
      return false;
    claim.stamp = NowNanoseconds();
    const std::string content = quillet_protocol::FormatClaim(claim);
    if (write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      unlinkat(folderFd, temporary.c_str(), 0);
      return false;
    }
  }
  if (renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
    unlinkat(folderFd, temporary.c_str(), 0);
    return false;
  }
  return true;
}

namespace {

// The names in a folder open as `folderFd`; empty when it cannot be listed.
std::vector<std::string> FolderEntries(int folderFd) {
  std::vector<std::string> names;
  UniqueFd listing(dup(folderFd));
  DIR* dir = listing ? fdopendir(listing.get()) : nullptr;
  if (dir == nullptr)
    return names;
  listing.release();  // the DIR owns it now
  rewinddir(dir);
  while (const dirent* entry = readdir(dir))
    names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// Whether a listener still accepts connections on the socket `name`; false only when the
// connection is refused (nobody listens), true when it cannot be told.
bool SomebodyListens(int folderFd, const std::string& name) {
  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (!sock || !MakeAddress(ThroughFolder(folderFd, name), address))
    return true;
  while (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR)
      return errno != ECONNREFUSED;
  }
  return true;
}

}  // namespace

void SweepDeadListeners(int folderFd, uid_t uid, bool anyUser) {
  const std::vector<std::string> names = FolderEntries(folderFd);
  const std::int64_t now = NowNanoseconds();
  for (const std::string& name : names) {
    if (!name.ends_with(quillet_protocol::SOCKET_SUFFIX))
      continue;
    const std::string stem = name.substr(0, name.size() - quillet_protocol::SOCKET_SUFFIX.size());
    std::uint32_t owner = 0;
    if (!quillet_protocol::IsValidStem(stem) || !quillet_protocol::StemUid(stem, owner) ||
        (!anyUser && owner != uid)) {
      continue;
    }
    struct stat info {};
    if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(info.st_mode) || info.st_uid != owner) {
      continue;
    }
    const std::int64_t made =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    if (now - made < std::int64_t{SWEEP_MIN_AGE_SECONDS} * 1000000000 ||
        SomebodyListens(folderFd, name)) {
      continue;
    }
    // Claims first, as a listener removes them: a claim never outlives its socket.
    const std::string claimEnd = "." + stem + std::string(quillet_protocol::CLAIM_SUFFIX);
    const std::string temporary = "." + stem + ".tmp";
    for (const std::string& other : names) {
      if (other.ends_with(claimEnd) || other == temporary)
        unlinkat(folderFd, other.c_str(), 0);
    }
    unlinkat(folderFd, name.c_str(), 0);
  }
}

// Reads a claim file, trusting it only when it is a regular file owned by `uid` or root. False
// for a claim that does not count.
bool ReadTrustedClaim(int folderFd, const std::string& name, uid_t uid,
                      quillet_protocol::ClaimContent& content) {
  UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file)
    return false;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != uid && info.st_uid != 0)) {
    return false;
  }
  char text[quillet_protocol::MAX_CLAIM_BYTES + 1] = {};
  const ssize_t n = read(file.get(), text, sizeof text);
  return n >= 0 &&
         quillet_protocol::ParseClaim(std::string_view(text, static_cast<std::size_t>(n)), content);
}

}  // namespace quillet_printer::spool

namespace quillet_printer {

bool IsValidQueueName(std::string_view queue) {
  return quillet_protocol::IsQueueFolderName(queue);
}

}  // namespace quillet_printer

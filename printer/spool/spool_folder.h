// The spool folder as the listener and the sender use it: opening a queue's listener folder
// safely, writing and reading claim files, and the small system helpers both sides share. The
// folder's layout and names are in protocol/job_stream_spool.h.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix/unique_fd.h"
#include "protocol/job_stream_spool.h"

namespace quillet_printer::spool {

using quillet_common::posix::UniqueFd;

// The text of errno, for error messages.
std::string ErrnoText(int error);

// A path that reaches `name` inside the folder open as `folderFd` without resolving the folder's
// path again (and short enough for sun_path whatever the folder's own path is).
std::string ThroughFolder(int folderFd, std::string_view name);

// Fills a Unix socket address for `path`; false when the path does not fit.
bool MakeAddress(const std::string& path, sockaddr_un& address);

// `count` random bytes as lower-case hex; empty when the kernel gives none.
std::string RandomHex(std::size_t count);

// Opens the queue's listener folder without following a symlink at the queue's name. Neither
// the spool folder nor the listener folder is listable by others, so a listener opens them as
// paths only; the backend (root), which lists the claims, opens the listener folder with
// `forListing`. With `create`, a missing folder is made with mode 1733. `missing` tells a
// folder that is not there.
UniqueFd OpenListenerFolder(std::string_view queue, bool create, bool forListing, bool& missing,
                            std::string& error);

// Writes a claim file atomically, stamped now: its content goes to a temporary file of the
// listener's own, which is then renamed to `name`.
bool WriteClaim(int folderFd, const std::string& stem, const std::string& name,
                quillet_protocol::ClaimContent claim);

// How old a socket must be before a sweep asks whether anyone listens on it: a listener binds
// its socket a moment before it listens, and must not be taken for dead in between.
inline constexpr int SWEEP_MIN_AGE_SECONDS = 5;

// Removes the listeners that ended without cleaning up (killed outright): every socket in the
// folder (open for listing) owned by the user its stem names, of `uid` only unless `anyUser`,
// older than SWEEP_MIN_AGE_SECONDS, on which nobody listens any more (a connection is refused),
// with every claim and temporary claim file of its stem. A socket somebody listens on is only
// connected to and left at once (the listener takes a stream without a header for nothing).
void SweepDeadListeners(int folderFd, uid_t uid, bool anyUser);

// Reads a claim file, trusting it only when it is a regular file owned by `uid` or root. False
// for a claim that does not count.
bool ReadTrustedClaim(int folderFd, const std::string& name, uid_t uid,
                      quillet_protocol::ClaimContent& content);

}  // namespace quillet_printer::spool

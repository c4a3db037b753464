// The PDF printer's pool: the queue that users and applications see (the pool's queue, named by
// the printer's name) and its members, queues of the same printer that the installer makes so
// that the module's own conversions run side by side (CUPS prints one job at a time per queue).
//
//   <queue>-member-<n>       member n (1 to MAX_POOL_MEMBERS) of the pool <queue>; no printer
//                            may have a queue name of this form (IsPoolMemberName), so that no
//                            printer takes another's member
//   quillet:/<queue>         a member's device URI: its backend delivers to the pool's listener
//                            folder (the pool's queue itself keeps "quillet:/", which means the
//                            queue's own folder); the name percent-encoded
//   member-<n>.lock          in the pool's listener folder, root's: a module holds an exclusive
//                            flock on it while it prints to member n, so that the next one takes a
//                            free member; the members are those whose lock file is there, from 1
//                            up to the first missing one
#pragma once

#include <string>
#include <string_view>

namespace quillet_protocol {

inline constexpr int MAX_POOL_MEMBERS = 64;
inline constexpr std::string_view DEVICE_URI_PREFIX = "quillet:/";
inline constexpr std::string_view MEMBER_INFIX = "-member-";

// The queue name of member `member` of the pool `queue`; empty when `member` is out of range or
// the name would be longer than CUPS allows.
std::string PoolMemberQueue(std::string_view queue, int member);

// Which member of the pool `queue` the queue `name` is (queue names compare without regard to
// case, as CUPS compares them): 1 to MAX_POOL_MEMBERS, 0 when it is none.
int PoolMemberNumber(std::string_view name, std::string_view queue);

// Whether `name` has the form of a member of some pool ("<pool>-member-<n>"), and so can be no
// printer's own queue.
bool IsPoolMemberName(std::string_view name);

// Which member of the pool `queue` a queue named as earlier installers named members
// ("<queue>-<n>") would be: 1 to MAX_POOL_MEMBERS, 0 when none. Only for removing such queues.
int FormerPoolMemberNumber(std::string_view name, std::string_view queue);

// Whether `name` is the pool's queue or one of its members.
bool IsQueueOfPool(std::string_view name, std::string_view queue);

// The name of member `member`'s lock file in the pool's listener folder.
std::string PoolLockName(int member);

// The device URI of a member of the pool `queue`.
std::string PoolDeviceUri(std::string_view queue);

// The pool a backend's device URI names: true with `pool` empty for "quillet:/" (the queue's own
// folder), true with the name for a member's URI; false for any other text or a bad encoding.
bool PoolOfDeviceUri(std::string_view uri, std::string& pool);

}  // namespace quillet_protocol

// The spool folder the job stream lives in, as the installer makes it and as the backend and
// the driver plugin use it: where it is, its mode, and the names of the entries in it.
//
// $QUILLET_SPOOL_DIR (default /var/spool/quillet) holds one listener folder per queue, named as
// the queue (only names IsQueueFolderName accepts), root-owned, mode 1733: everyone may create
// entries, nobody but root may list them, and only an entry's owner may remove or replace it.
// Every name in a listener folder carries a listener's stem "<uid>-<pid>-<16 hex digits>", except
// the lock files of the printer's pool members, which the installer puts there
// (protocol/printer_pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet_protocol {

inline constexpr std::string_view DEFAULT_SPOOL_DIR = "/var/spool/quillet";
// The environment variable that moves the spool folder (tests, a private print system).
inline constexpr char SPOOL_DIR_VARIABLE[] = "QUILLET_SPOOL_DIR";
// The mode of a listener folder.
inline constexpr unsigned LISTENER_FOLDER_MODE = 01733;
inline constexpr std::string_view SOCKET_SUFFIX = ".sock";
inline constexpr std::string_view CLAIM_SUFFIX = ".claim";
inline constexpr std::size_t MAX_STEM_BYTES = 64;

// The spool folder for a value of $QUILLET_SPOOL_DIR (null when it is unset): the value, or
// DEFAULT_SPOOL_DIR when it is unset or empty. Each program reads its own environment.
std::string SpoolDirectoryFrom(const char* value);

// The listener folder of `queue` in `spoolDir`; empty when the queue's name cannot name a
// folder (see IsQueueFolderName).
std::string ListenerFolderPath(std::string_view spoolDir, std::string_view queue);

// Whether `stem` looks like a listener's stem: digits, letters and '-' only, bounded.
bool IsValidStem(std::string_view stem);

// The names of a listener's entries.
std::string SocketName(std::string_view stem);
std::string JobClaimName(std::int32_t jobId, std::string_view stem);
std::string UserClaimName(std::uint32_t uid, std::string_view stem);
// The uid a stem begins with; false when it does not begin with one.
bool StemUid(std::string_view stem, std::uint32_t& uid);

// A claim file's name taken apart: "job-<N>.<stem>.claim" or "user-<uid>.<stem>.claim" exactly
// as JobClaimName and UserClaimName write them, the uid of a user claim being its stem's.
struct ClaimName {
  bool byJobId = false;
  std::int32_t jobId = 0;  // of a claim by job id
  std::uint32_t uid = 0;   // the uid the stem begins with: whose listener the claim leads to
  std::string stem;
};
// False for a name that is no listener's claim.
bool ParseClaimName(std::string_view name, ClaimName& claim);

// A claim file's content: when it was made (the order of claims), and what a job must show to
// be taken by it: a claim of a job id names the job's job-uuid (a record: the listener that made
// the claim checks the uuid itself, from memory, when the job is offered); a claim of a user's
// jobs holds the listener's secret, which the jobs its own conversion prints carry as
// SECRET_OPTION.
struct ClaimContent {
  std::int64_t stamp = 0;
  std::string uuid;
  std::string secret;
  // A claim of a user's jobs that comes with a printer session alone (no explicit claim): the
  // outside jobs of a module that prints nothing itself; tried after the explicit ones.
  bool sessionOnly = false;
  // A job has already come through this claim of a user's jobs: an outside job goes first to a
  // listener that still waits for its first one.
  bool served = false;
};
inline constexpr std::size_t MAX_CLAIM_BYTES = 512;
// Text lines: the stamp, then "uuid=...", "secret=...", "session" and "served" when set.
std::string FormatClaim(const ClaimContent& claim);
// False for content that is not a claim's (too long, a bad stamp or line).
bool ParseClaim(std::string_view text, ClaimContent& claim);

// The job option that carries a conversion's secret, and the variable of the module process's
// environment through which the driver plugin hands it to the commands the module launches.
inline constexpr std::string_view SECRET_OPTION = "quillet-job-secret";
inline constexpr std::string_view SECRET_VARIABLE = "QUILLET_JOB_SECRET";
// The variable through which the driver plugin names the destination that the commands the
// module launches print to: "QUEUE/INSTANCE", a preset of the queue in the user's lpoptions
// that carries the secret and the media of the conversion's sheet.
inline constexpr std::string_view DESTINATION_VARIABLE = "QUILLET_PRINT_DESTINATION";

}  // namespace quillet_protocol

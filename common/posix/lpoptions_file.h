// A user's lpoptions file (~/.cups/lpoptions, as libcups reads it through HOME): its lines, and
// edits of it that concurrent programs do not lose.
//
// The file holds one entry a line: "Dest NAME[/INSTANCE] [OPTION=VALUE ...]" or "Default ..."
// (the user's default printer, same form); the keywords and names compare without regard to
// case. A "NAME/INSTANCE" entry is a preset of the queue NAME: printing to "NAME/INSTANCE" (lp
// -d, or PRINTER and LPDEST) sends the job to NAME with the entry's options. Option values here
// are single words (no blanks or quotes), which libcups reads as they are.
//
// Edits (EditLpoptionsFile) read, change and replace the file whole while holding an exclusive
// flock on "<file>.lock" beside it, so that two programs that both edit through here keep each
// other's lines; the file's permission bits are kept. Programs that write the file without the
// lock (lpoptions itself) can still race with an edit.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillet_common::posix {

// The user's lpoptions file: $HOME/.cups/lpoptions ("" without a home).
std::string UserLpoptionsPath();

// The text with the options of the queue's own entry removed: a "Dest" line for it goes away, a
// "Default" line keeps only the choice of the default printer. Instances and other queues are
// left byte for byte. `changed` tells whether anything was removed.
std::string WithoutQueueOptions(std::string_view lpoptions, std::string_view queue, bool& changed);

// The text without the "Dest" line (or lines) of `destination` ("NAME/INSTANCE"); `changed`
// tells whether one was there.
std::string WithoutDestination(std::string_view lpoptions, std::string_view destination,
                               bool& changed);

// The text without the "Dest" lines whose name ("NAME" or "NAME/INSTANCE") `drop` picks; the
// other lines are kept byte for byte. `changed` tells whether any was dropped.
std::string WithoutDestinations(std::string_view lpoptions,
                                const std::function<bool(std::string_view name)>& drop,
                                bool& changed);

// The text with "Dest `destination` `options`" as the destination's one line, in front; the
// other lines are kept byte for byte, so that WithoutDestination gives the text back as it was.
std::string WithDestination(std::string_view lpoptions, std::string_view destination,
                            std::string_view options);

// Whether `word` can stand in an lpoptions line as a name or an option's value: not empty, and
// no blank, quote, backslash, control character or '=' ('=' is allowed in a value).
bool IsLpoptionsWord(std::string_view word, bool isValue = false);

// Whether another user could read the file at `path` (a symlink followed): its permission bits
// let group or others read it and its folder lets them in. A missing file counts as private
// when its folder is missing or private (EditLpoptionsFile makes it with mode 0600).
bool OthersCanReadLpoptions(const std::string& path);

// Changes the file at `path` (a symlink is followed to the file it names) under the lock: `edit`
// gets the current text ("" when there is no file) and returns the new text, setting `changed`
// when it differs. A file that did not exist is made with `newFileMode`, and its folder with mode
// 0700 when that is missing too (as libcups makes ~/.cups). `mode`, when given, is set to the
// file's permission bits. False with `reason` when the file cannot be read or replaced.
bool EditLpoptionsFile(const std::string& path,
                       const std::function<std::string(std::string_view, bool& changed)>& edit,
                       std::string& reason, mode_t newFileMode = 0600, mode_t* mode = nullptr);

}  // namespace quillet_common::posix

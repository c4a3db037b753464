// Whole reads and writes on descriptors and files, going on after short transfers and signals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace quillet_common::posix {

// Appends everything left in `fd` up to its end to `text`; false (errno tells) on a read error.
bool ReadAll(int fd, std::string& text);

// Writes all of `data` to `fd`; false (errno tells) when a write fails.
bool WriteAll(int fd, std::string_view data);

// The whole content of the regular file at `path` into `text` (replacing what it held) and, when
// `mode` is given, its permission bits. False when the file cannot be opened or read (errno
// tells), is not a regular file (errno EINVAL): a FIFO or a device is never read, or holds more
// than `maxBytes` (errno EFBIG; never more than that is read, even from a file that grows).
bool ReadRegularFile(const std::string& path, std::string& text, mode_t* mode = nullptr,
                     std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The first `maxBytes` bytes of the regular file at `path` (all of it when it is shorter) into
// `head`. False (errno tells) as for ReadRegularFile: a FIFO or a device is never read.
bool ReadRegularFileHead(const std::string& path, std::size_t maxBytes, std::string& head);

}  // namespace quillet_common::posix

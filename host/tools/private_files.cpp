/*
 * Makes a temporary folder on first need and hands out paths inside it: for the document spooled
 * from standard input, for small files written whole, and for PDFs that other code produces. The
 * members that return a path go through MakeFolder first, so they share one folder, which lasts
 * until the destructor removes it. Failures come back as an empty path or false, with the reason
 * in `error`. A file from the folder has to be copied to standard output before the object goes
 * away.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/errno_reason.h"
#include "common/posix/content_type.h"
#include "common/posix/unique_fd.h"
#include "protocol/office_suite.h"

namespace quillet_host::convert {

namespace {

using quillet_common::posix::UniqueFd;

// Reads errno as it stands, so call it before anything else can overwrite the failed call's value.
std::string Reason() {
  return quillet_common::ErrnoReason(errno);
}

// A single write may take only part of the data: if 4096 of 65536 bytes go out, the loop goes on
// with the remaining 61440.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The extension for a document that begins with `head`.
std::string ExtensionForHead(std::string_view head) {
  struct Magic {
    std::string_view bytes;
    const char* extension;
  };
  static constexpr Magic kMagics[] = {
      {"%PDF-", ".pdf"},
      {"%!", ".ps"},
      {"\x89PNG\r\n\x1a\n", ".png"},
      {"\xff\xd8\xff", ".jpg"},
      {"GIF87a", ".gif"},
      {"GIF89a", ".gif"},
      {"II*\0", ".tif"},
      {"MM\0*", ".tif"},
      {"PK\x03\x04", ".zip"},
      {"\xd0\xcf\x11\xe0", ".doc"},
      {"{\\rtf", ".rtf"},
  };
  for (const Magic& magic : kMagics) {
    if (head.starts_with(magic.bytes))
      return magic.extension;
  }
  return ".txt";
}

// The extension for the document in the file at `path`, which begins with `head`: an office
// document's own (a ZIP alone does not tell an .odt from a .docx, its content does), else the
// one its first bytes show.
std::string ExtensionFor(const std::string& path, std::string_view head) {
  const quillet_common::posix::ContentType content = quillet_common::posix::ContentTypeOfFile(path);
  if (const auto* office = quillet_protocol::OfficeTypeByMimeType(content.mimeType))
    return "." + std::string(office->extension);
  return ExtensionForHead(head);
}

}  // namespace

PrivateFiles::~PrivateFiles() {
  if (!folder_.empty()) {
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

bool PrivateFiles::MakeFolder(std::string& error) {
  if (!folder_.empty())
    return true;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillet-convert-XXXXXX";
  // mkdtemp replaces the X's in `pattern` itself, and `folder_` is set only after it succeeds, so
  // the destructor never removes a folder this object did not make.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a private folder for standard input or output ('" + pattern +
            "'): " + Reason();
    return false;
  }
  folder_ = pattern;
  return true;
}

std::string PrivateFiles::SpoolStandardInput(std::string& error) {
  if (!MakeFolder(error))
    return "";
  const std::string partial = folder_ + "/stdin.part";
  // O_EXCL refuses an existing file, such as the partial one a failed earlier call leaves behind.
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    error = "cannot spool standard input to '" + partial + "': " + Reason();
    return "";
  }
  std::string head;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = "cannot read standard input: " + Reason();
      return "";
    }
    if (n == 0)
      break;
    // Reads can be short, so the head is gathered across them: reads of 10 and then 100 bytes
    // contribute 10 and 6.
    if (head.size() < 16)
      head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 16 - head.size()));
    if (!WriteAll(out.get(), buffer, static_cast<std::size_t>(n))) {
      error = "cannot spool standard input to '" + partial + "': " + Reason();
      return "";
    }
  }
  if (head.empty()) {
    error = "standard input is empty: there is no document to convert";
    return "";
  }
  // The type is known only once the content is on disk, hence the neutral name first and the
  // rename afterwards.
  const std::string path = folder_ + "/stdin" + ExtensionFor(partial, head);
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    error = "cannot spool standard input to '" + path + "': " + Reason();
    return "";
  }
  return path;
}

std::string PrivateFiles::Write(const std::string& name, const std::string& content,
                                std::string& error) {
  if (!MakeFolder(error))
    return "";
  const std::string path = folder_ + "/" + name;
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out || !WriteAll(out.get(), content.data(), content.size())) {
    error = "cannot write '" + path + "': " + Reason();
    return "";
  }
  return path;
}

// Only names the file without creating it; repeated calls give the same path.
std::string PrivateFiles::OutputPath(std::string& error) {
  if (!MakeFolder(error))
    return "";
  return folder_ + "/stdout.pdf";
}

// Distinct indexes keep files apart: merging three documents uses 0 to 2 for the parts, and 3 for
// a merged PDF bound for standard output.
std::string PrivateFiles::PartPath(std::size_t index, std::string& error) {
  if (!MakeFolder(error))
    return "";
  return folder_ + "/part-" + std::to_string(index) + ".pdf";
}

bool CopyToStandardOutput(const std::string& path, std::string& error) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    error = "cannot read the PDF '" + path + "': " + Reason();
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = "cannot read the PDF '" + path + "': " + Reason();
      return false;
    }
    if (n == 0)
      return true;
    // Bytes already sent stay sent if a later read or write fails.
    if (!WriteAll(1, buffer, static_cast<std::size_t>(n))) {
      error = "cannot write the PDF to standard output: " + Reason();
      return false;
    }
  }
}

}  // namespace quillet_host::convert

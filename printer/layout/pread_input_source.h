// A file for libqpdf to read, through one descriptor and a buffer of its own.
//
// libqpdf's own file source asks stdio for the position before every read and seeks after many,
// a system call each: thousands for a document of a few pages. This one reads with pread into a
// buffer and serves seeks, tells and small reads from memory, so a document costs a read per
// buffer-full; the file is never held in memory whole.
#pragma once

#include <qpdf/InputSource.hh>

#include <memory>
#include <string>
#include <vector>

#include "common/posix/unique_fd.h"

namespace quillet_printer {

class PreadInputSource : public InputSource {
 public:
  // Opens the file at `path`; throws std::runtime_error (with the system's reason) when it
  // cannot be opened, as libqpdf's own sources do.
  explicit PreadInputSource(const std::string& path);

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override;
  // The file's size in bytes, as it was when it was opened.
  qpdf_offset_t size() const { return size_; }
  qpdf_offset_t tell() override;
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override;
  size_t read(char* buffer, size_t length) override;
  void unreadCh(char ch) override;

 private:
  // Makes the buffer hold the byte at `offset_` when the file has one; false at the end.
  bool Fill();

  std::string name_;
  quillet_common::posix::UniqueFd fd_;
  qpdf_offset_t size_ = 0;
  qpdf_offset_t offset_ = 0;       // the reading position
  qpdf_offset_t bufferStart_ = 0;  // the file offset of buffer_[0]
  std::vector<char> buffer_;       // bytes [bufferStart_, bufferStart_ + buffered_)
  std::size_t buffered_ = 0;
};

}  // namespace quillet_printer

#include "platform/posix/file_probe_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text_conversion.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::Utf8ToWide;
using quillet_core::platform::FileRead;
using quillet_core::posix::PosixFileProbe;

TEST(PosixFileProbeTest, TellsReadableFilesFromEverythingElse) {
  TempDir dir;
  const std::string plain = dir.Write("plain.txt", "x");
  const std::string readOnly = dir.Write("read-only.txt", "x", 0444);
  const std::string unreadable = dir.Write("unreadable.txt", "x", 0000);
  const std::string nonAscii = dir.Write("\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", "x");
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  const bool root = geteuid() == 0;  // root reads files whatever their mode says

  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {plain, true},
      {readOnly, true},
      {unreadable, root},
      {nonAscii, true},
      {dir.path() + "/fifo", true},  // opens without waiting for a writer
      {dir.path(), false},           // a directory
      {dir.path() + "/missing.txt", false},
      {plain + "/below-a-file", false},
  };
  PosixFileProbe probe;
  for (const Case& c : cases) {
    EXPECT_EQ(probe.CanOpenForReading(Utf8ToWide(c.path)), c.expected) << c.path;
  }
  EXPECT_FALSE(probe.CanOpenForReading(Utf8ToWide(plain) + u'\0' + u"more"));
}

TEST(PosixFileProbeTest, ReadsWholeFilesByteForByte) {
  TempDir dir;
  std::string big(100000, 'a');
  big[54321] = '\0';
  const std::string file = dir.Write("big.bin", big);
  PosixFileProbe probe;
  std::string text = "left over";
  ASSERT_EQ(probe.ReadWholeFile(file, big.size(), text), FileRead::Read);
  EXPECT_EQ(text, big);
  ASSERT_EQ(probe.ReadWholeFile(dir.Write("empty", ""), 10, text), FileRead::Read);
  EXPECT_EQ(text, "");
}

// Only a regular file within the limit is read: a FIFO or a device would block or never end.
TEST(PosixFileProbeTest, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    quillet_core::platform::FileRead expected;
  };
  const Case cases[] = {
      {dir.Write("small", "12345"), FileRead::Read},
      {dir.Write("large", "123456"), FileRead::TooLarge},
      {dir.path() + "/missing", FileRead::CannotOpen},
      {dir.path(), FileRead::NotAFile},
      {dir.path() + "/fifo", FileRead::NotAFile},
      {"/dev/zero", FileRead::NotAFile},
      {std::string("/etc/hostname\0x", 15), FileRead::CannotOpen},
  };
  PosixFileProbe probe;
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(probe.ReadWholeFile(c.path, 5, text), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace quillet_test

#include "platform/posix/file_probe_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text_conversion.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::Utf8ToWide;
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
  // As a C string this path would end at the NUL and name the readable plain.txt, so the probe has
  // to refuse it.
  EXPECT_FALSE(probe.CanOpenForReading(Utf8ToWide(plain) + u'\0' + u"more"));
}

TEST(PosixFileProbeTest, ReadsWholeFilesByteForByte) {
  TempDir dir;
  std::string big(100000, 'a');
  // A reader that treated the content as a C string would stop here, after 54321 of the 100000
  // bytes.
  big[54321] = '\0';
  const std::string file = dir.Write("big.bin", big);
  PosixFileProbe probe;
  std::string text = "left over";
  ASSERT_TRUE(probe.ReadWholeFile(file, text));
  EXPECT_EQ(text, big);

  // `text` still holds the big file, so reading an empty one must clear it.
  ASSERT_TRUE(probe.ReadWholeFile(dir.Write("empty", ""), text));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(probe.ReadWholeFile(dir.path() + "/missing", text));
  EXPECT_FALSE(probe.ReadWholeFile(dir.path(), text));
}

}  // namespace
}  // namespace quillet_test

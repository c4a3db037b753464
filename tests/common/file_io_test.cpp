#include "common/posix/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "common/posix/unique_fd.h"
#include "support/child_process.h"

namespace quillet_test {
namespace {

using quillet_common::posix::ReadAll;
using quillet_common::posix::ReadRegularFile;
using quillet_common::posix::ReadRegularFileHead;
using quillet_common::posix::UniqueFd;
using quillet_common::posix::WriteAll;

TEST(FileIoTest, ReadsAWholeFileLargerThanOneBuffer) {
  TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i)
    content += std::to_string(i) + '\0';
  const std::string path = dir.Write("big", content, 0640);
  std::string text = "left over";
  mode_t mode = 0;
  ASSERT_TRUE(ReadRegularFile(path, text, &mode));
  EXPECT_EQ(text, content);
  EXPECT_EQ(mode, 0640u);
}

// Both readers, whole file and head, refuse the same things.
TEST(FileIoTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  // A FIFO without a writer would hang an ordinary open.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {{dir.path() + "/missing", ENOENT}, {dir.path(), EINVAL}, {fifo, EINVAL}};
  for (const auto& c : cases) {
    std::string text;
    errno = 0;
    EXPECT_FALSE(ReadRegularFile(c.path, text)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    errno = 0;
    EXPECT_FALSE(ReadRegularFileHead(c.path, 16, text)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
}

TEST(FileIoTest, AHeadIsTheFileUpToItsLength) {
  TempDir dir;
  const std::string content = std::string(70000, 'x') + "end";
  const std::string path = dir.Write("head", content);
  std::string head = "left over";
  ASSERT_TRUE(ReadRegularFileHead(path, 4, head));
  EXPECT_EQ(head, "xxxx");
  ASSERT_TRUE(ReadRegularFileHead(path, 100000, head));
  EXPECT_EQ(head, content);
  ASSERT_TRUE(ReadRegularFileHead(dir.Write("empty", ""), 10, head));
  EXPECT_EQ(head, "");
}

// The limit counts bytes read, not the size the file claims: a /proc file says 0 and holds more.
TEST(FileIoTest, RefusesAFileLargerThanTheLimit) {
  TempDir dir;
  const std::string path = dir.Write("limit", std::string(100000, 'x'));
  std::string text;
  EXPECT_TRUE(ReadRegularFile(path, text, nullptr, 100000));
  EXPECT_EQ(text.size(), 100000u);
  errno = 0;
  EXPECT_FALSE(ReadRegularFile(path, text, nullptr, 99999));
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_FALSE(ReadRegularFile("/proc/self/status", text, nullptr, 10));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_TRUE(text.empty());
  errno = 0;
  EXPECT_FALSE(ReadRegularFile("/dev/zero", text, nullptr, 10));
  EXPECT_EQ(errno, EINVAL);
}

// A pipe takes 64 KiB at most before a writer must wait for the reader: WriteAll must go on
// after each short write, and ReadAll read up to the end.
TEST(FileIoTest, WritesAndReadsThroughAPipeInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const std::string data(1 << 20, 'q');
  std::string received;
  bool readOk = false;
  std::thread reader([&] { readOk = ReadAll(readEnd.get(), received); });
  EXPECT_TRUE(WriteAll(writeEnd.get(), data));
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(readOk);
  EXPECT_EQ(received, data);
}

TEST(FileIoTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(WriteAll(writeEnd.get(), "lost"));
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace quillet_test

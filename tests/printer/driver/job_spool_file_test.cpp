// The job's stream kept by the driver: in memory while it is small, moved to a temporary file in
// TMPDIR (unnamed, nothing left there) once it is large, and whole either way.
#include "job_spool_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quillet_test {
namespace {

using quillet_printer::JobSpoolFile;

// Where the spool's descriptor leads, as the kernel names it.
std::string Target(const JobSpoolFile& spool) {
  std::error_code ec;
  return std::filesystem::read_symlink(spool.path(), ec).string();
}

// Appends `total` bytes of a known pattern in pieces of `piece`.
std::string Fill(JobSpoolFile& spool, std::size_t total, std::size_t piece) {
  std::string all;
  std::vector<std::uint8_t> bytes;
  while (all.size() < total) {
    bytes.resize(std::min(piece, total - all.size()));
    for (std::uint8_t& b : bytes)
      b = static_cast<std::uint8_t>('a' + (all.size() + (&b - bytes.data())) * 7 % 26);
    std::string error;
    EXPECT_TRUE(spool.Append(bytes, error)) << error;
    all.append(bytes.begin(), bytes.end());
  }
  return all;
}

class JobSpoolFileTest : public testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(JobSpoolFileTest, ASmallStreamStaysInMemoryAndReadsBackWhole) {
  JobSpoolFile spool;
  std::string error;
  ASSERT_TRUE(spool.Open(error)) << error;
  const std::string written = Fill(spool, 100000, 4096);
  EXPECT_EQ(Target(spool).rfind("/memfd:", 0), 0u) << Target(spool);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  EXPECT_EQ(spool.size(), written.size());
  EXPECT_TRUE(spool.Map(error) == written) << error;
}

TEST_F(JobSpoolFileTest, ALargeStreamMovesToAnUnnamedFileInTmpdirWhole) {
  JobSpoolFile spool;
  std::string error;
  ASSERT_TRUE(spool.Open(error)) << error;
  const std::size_t total = JobSpoolFile::IN_MEMORY_MAX_BYTES + 70000;
  const std::string written = Fill(spool, total, 65536);
  EXPECT_EQ(Target(spool).rfind(tmp_.path() + "/", 0), 0u) << Target(spool);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a name was left in TMPDIR";
  EXPECT_EQ(spool.size(), total);
  EXPECT_TRUE(spool.Map(error) == written) << error;
  // Copied file to file, as the driver writes a document that goes out as it came.
  const std::string copy = tmp_.path() + "/copy";
  {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(spool.CopyTo(fd, error)) << error;
    ::close(fd);
  }
  EXPECT_EQ(std::filesystem::file_size(copy), total);
}

TEST_F(JobSpoolFileTest, WithoutAUsableTmpdirOnlyALargeStreamFailsNamingTheFolder) {
  const std::string missing = tmp_.path() + "/missing";
  const ScopedEnv gone("TMPDIR", missing);
  JobSpoolFile spool;
  std::string error;
  ASSERT_TRUE(spool.Open(error)) << error;
  std::vector<std::uint8_t> bytes(JobSpoolFile::IN_MEMORY_MAX_BYTES, 'x');
  ASSERT_TRUE(spool.Append(bytes, error)) << error;
  bytes.assign(1, 'y');
  EXPECT_FALSE(spool.Append(bytes, error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;
}

}  // namespace
}  // namespace quillet_test

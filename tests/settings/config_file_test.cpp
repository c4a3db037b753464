// LoadConfigFile over the doubles: the file read through the probe and its two failure lines
// (the keys themselves: tests/protocol/config_json_test.cpp).
#include "settings/config_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::LoadConfigFile;
using quillet_protocol::DefaultModuleSettings;
using quillet_protocol::ModuleSettings;

// Gives each test its own doubles and a default record, so that a change made by the loader can be
// told from the untouched state.
class LoadConfigFileTest : public testing::Test {
 protected:
  FakePorts fakes_;
  ModuleSettings settings_ = DefaultModuleSettings();

  // Whether the settings are still the defaults, byte for byte.
  bool Unchanged() const {
    const ModuleSettings defaults = DefaultModuleSettings();
    // Comparing raw memory also covers the padding, which works as long as DefaultModuleSettings
    // sets the same bytes there each time.
    return std::memcmp(&defaults, &settings_, sizeof defaults) == 0;
  }

  bool Load(std::string_view path) {
    // The doubles stand in for the console and the file system, so the outcome is read from
    // console.text and settings_ afterwards.
    return LoadConfigFile(settings_, path, fakes_.console, fakes_.files);
  }
};

// No contents are registered for this path, which is how the double stands for a file that can't
// be opened.
TEST_F(LoadConfigFileTest, AFileThatDoesNotOpenFailsWithTheOpenLine) {
  EXPECT_FALSE(Load("/etc/quillet/missing.json"));
  EXPECT_EQ(fakes_.console.text, "Error: Failed to open config file /etc/quillet/missing.json\n");
  EXPECT_TRUE(Unchanged());
}

TEST_F(LoadConfigFileTest, AnEmptyFileFailsWithTheLoadLine) {
  // The entry exists, so opening works and the failure is the second kind: there is nothing to
  // read.
  fakes_.files.contents["/tmp/empty.json"] = "";
  EXPECT_FALSE(Load("/tmp/empty.json"));
  EXPECT_EQ(fakes_.console.text, "Error: Failed to load config file /tmp/empty.json\n");
  EXPECT_TRUE(Unchanged());
}

TEST_F(LoadConfigFileTest, ThePathIsWrittenUnquotedAsGiven) {
  // Spaces, quotes and UTF-8 bytes must come out as they went in, since the path is written
  // without escaping.
  EXPECT_FALSE(Load("/tmp/my dir/r\xC3\xA9sum\xC3\xA9 'x'.json"));
  EXPECT_EQ(fakes_.console.text,
            "Error: Failed to open config file /tmp/my dir/r\xC3\xA9sum\xC3\xA9 'x'.json\n");
}

TEST_F(LoadConfigFileTest, AFileWithTextSucceedsSilentlyValidOrNot) {
  // Text that is no JSON still counts as loaded and leaves the default method 2. The last row is a
  // single zero byte: its length is 1, so the file is not empty.
  const std::vector<std::pair<std::string, std::int32_t>> files = {
      {"{\"printing-method\": 0}", 0}, {"{}", 2}, {" \n", 2}, {"not json", 2},
      {std::string("\0", 1), 2},
  };
  for (const auto& [text, method] : files) {
    fakes_.files.contents["/tmp/c.json"] = text;
    // The first row sets method 0, which would otherwise remain in the rows after it.
    settings_ = DefaultModuleSettings();
    EXPECT_TRUE(Load("/tmp/c.json")) << text;
    EXPECT_EQ(settings_.printingMethod, method) << text;
    EXPECT_EQ(fakes_.console.text, "") << text;
  }
}

}  // namespace
}  // namespace quillet_test

#include "app/version_banner.h"

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/quillet_app.h"
#include "support/fake_ports.h"

namespace quillet_test {
namespace {

using quillet_core::PrintVersionBanner;
using quillet_core::QuilletApp;
using Components = std::array<std::uint16_t, 4>;

struct BannerCase {
  const char* what;
  bool hasPath;
  bool hasVersion;
  std::optional<Components> components;
  std::string output;
};

class VersionBannerTest : public testing::TestWithParam<BannerCase> {};

TEST_P(VersionBannerTest, PrintsTheFileVersionOrNothing) {
  const BannerCase& c = GetParam();
  FakePorts fakes;
  fakes.module.hasPath = c.hasPath;
  fakes.module.hasVersion = c.hasVersion;
  fakes.module.version.components = c.components;
  QuilletApp app(fakes.ports);

  PrintVersionBanner(app);
  EXPECT_EQ(fakes.console.text, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionBannerTest,
    testing::Values(
        BannerCase{"own", true, true, Components{1, 0, 0, 1}, "QuilletModule 1.0.0.1.\n"},
        BannerCase{"extremes", true, true, Components{0, 65535, 10, 0},
                   "QuilletModule 0.65535.10.0.\n"},
        BannerCase{"short fixed information", true, true, std::nullopt, "QuilletModule .\n"},
        BannerCase{"no version information", true, false, Components{1, 0, 0, 1}, ""},
        BannerCase{"no executable path", false, true, Components{1, 0, 0, 1}, ""}),
    [](const auto& info) {
      std::string name = info.param.what;
      // gtest takes only letters, digits and underscores in these names: "no executable path"
      // becomes no_executable_path. The cast keeps isalnum's argument from being negative.
      for (char& ch : name)
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(VersionBannerTest, NoticeStillFollowsWhenThereIsNoVersion) {
  FakePorts fakes;
  fakes.module.hasVersion = false;
  QuilletApp app(fakes.ports);
  std::vector<std::u16string> argv{u"/opt/quillet/QuilletModule"};

  EXPECT_FALSE(quillet_core::ParseCommandLine(app, argv));
  EXPECT_EQ(fakes.console.text, quillet_core::STANDALONE_NOTICE);
}

}  // namespace
}  // namespace quillet_test

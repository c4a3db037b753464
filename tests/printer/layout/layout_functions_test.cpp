// The page-layout library as the driver plugin meets it: opened with dlopen, used only through
// its C table, every outcome handed back to it.
#include "layout/layout_functions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "layout/layout_settings_conversion.h"
#include "support/sample_pdf.h"

namespace quillet_printer {
namespace {

using quillet_test::MakePdf;

class LayoutFunctionsTest : public testing::Test {
 protected:
  void SetUp() override {
    library_ = ::dlopen(QUILLET_LAYOUT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    using Entry = const quillet_layout_functions* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(library_, QUILLET_LAYOUT_FUNCTIONS_SYMBOL));
    ASSERT_NE(entry, nullptr) << ::dlerror();
    functions_ = entry();
    ASSERT_NE(functions_, nullptr);
    ASSERT_EQ(functions_->version, QUILLET_LAYOUT_FUNCTIONS_VERSION);
  }

  // A path of this test program's own in the temporary folder (several builds test at once).
  static std::string Path(const std::string& name) {
    return testing::TempDir() + std::to_string(::getpid()) + "-" + name;
  }
  // A file of these bytes in the test's temporary folder.
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  void* library_ = nullptr;
  const quillet_layout_functions* functions_ = nullptr;
};

// Two pages per sheet: the layout rewrites the document, so its bytes come back in memory.
quillet_layout_settings TwoUp() {
  LayoutSettings settings;
  settings.scaleOption = 3;
  settings.rows = 1;
  settings.columns = 2;
  return ToCSettings(settings);
}

TEST_F(LayoutFunctionsTest, LaysOutAFileAndHandsItsBytesBackUntilReleased) {
  const std::string path = File("layout-c-three.pdf", MakePdf(3));
  const quillet_layout_settings settings = TwoUp();
  quillet_layout_outcome outcome{};
  ASSERT_EQ(functions_->lay_out_pdf_file(path.c_str(), &settings, &outcome), 1) << outcome.error;
  EXPECT_EQ(outcome.pages, 2);
  EXPECT_EQ(outcome.unchanged, 0);
  EXPECT_EQ(outcome.error, nullptr);
  ASSERT_NE(outcome.pdf, nullptr);
  EXPECT_EQ(std::string(outcome.pdf, 5), "%PDF-");
  functions_->release_outcome(&outcome);
  EXPECT_EQ(outcome.pdf, nullptr);
  EXPECT_EQ(outcome.pdf_size, 0u);
  EXPECT_EQ(outcome.owner, nullptr);
}

TEST_F(LayoutFunctionsTest, WritesToTheGivenStream) {
  const std::string path = File("layout-c-two.pdf", MakePdf(2));
  const std::string outPath = Path("layout-c-out.pdf");
  std::FILE* out = std::fopen(outPath.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const quillet_layout_settings settings = TwoUp();
  quillet_layout_outcome outcome{};
  const int laid = functions_->lay_out_pdf_file_to(path.c_str(), &settings, out, &outcome);
  std::fclose(out);
  ASSERT_EQ(laid, 1) << outcome.error;
  EXPECT_EQ(outcome.pages, 1);
  EXPECT_EQ(outcome.pdf, nullptr);
  functions_->release_outcome(&outcome);
  std::ifstream written(outPath, std::ios::binary);
  std::string head(5, '\0');
  written.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
}

// Each failure comes back as a sentence of the library's, and nothing of it is left after the
// release.
TEST_F(LayoutFunctionsTest, FailuresComeBackAsReasons) {
  const std::string notPdf = File("layout-c-text.pdf", "plain text, not a PDF\n");
  const quillet_layout_settings settings = TwoUp();
  struct Case {
    const char* name;
    const char* path;
    const quillet_layout_settings* settings;
  };
  const std::string missing = Path("layout-c-missing.pdf");
  for (const Case& c :
       {Case{"not a PDF", notPdf.c_str(), &settings},
        Case{"no such file", missing.c_str(), &settings}, Case{"no path", nullptr, &settings},
        Case{"no settings", notPdf.c_str(), nullptr}}) {
    SCOPED_TRACE(c.name);
    quillet_layout_outcome outcome{};
    EXPECT_EQ(functions_->lay_out_pdf_file(c.path, c.settings, &outcome), 0);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_FALSE(std::string(outcome.error).empty());
    EXPECT_EQ(outcome.pdf, nullptr);
    functions_->release_outcome(&outcome);
    EXPECT_EQ(outcome.error, nullptr);
  }
}

}  // namespace
}  // namespace quillet_printer

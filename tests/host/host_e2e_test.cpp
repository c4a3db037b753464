// End to end with the real module and a private print server with the PDF printer installed:
// quillet-convert turns documents into PDFs checked with pdfinfo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/scoped_env.h"

namespace {

using quillet_test::ChildResult;
using quillet_test::RunChild;
using quillet_test::TempDir;

// Runs quillet-convert as a child process against a print server owned by the fixture and reads
// the resulting PDFs back through pdfinfo. GoogleTest builds a new fixture for each test, so every
// test has its own printer_.
class EndToEnd : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so tests may rely on a
  // ready printer.
  void SetUp() override {
    if (!quillet_test::PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
  }

  // quillet-convert with the real module, talking to the test's print server.
  ChildResult Convert(std::vector<std::string> args) {
    // The arguments are taken by value, so the caller's list stays as it was.
    args.insert(args.begin(), "--module=" + quillet_test::TestEnv("QUILLET_MODULE"));
    quillet_test::ChildOptions options;
    options.extraEnvironment = printer_.environment();
    options.timeoutSeconds = 300;
    return RunChild(quillet_host_test::ConvertPath(), args, options);
  }

  // pdfinfo's "Key: value" for `key`, or "" when it is missing or pdfinfo fails.
  static std::string PdfInfo(const std::string& pdf, const std::string& key) {
    const ChildResult info = RunChild("/usr/bin/pdfinfo", {pdf});
    if (info.exitStatus != 0)
      return "";
    // The leading newline ties the key to the start of a line, so text inside another value cannot
    // match.
    const std::size_t at = info.out.find("\n" + key + ":");
    if (at == std::string::npos)
      return "";
    // Skips the newline, the key and the colon, then the padding: for "Pages" the search starts at
    // + 7. The value runs to the end of its line.
    const std::size_t start = info.out.find_first_not_of(' ', at + key.size() + 2);
    return info.out.substr(start, info.out.find('\n', start) - start);
  }

  quillet_test::InstalledPrinter printer_;
};

// Form feeds stand only between pages: 2 gives "Page 1\n\fPage 2\n", with none after the last
// page.
std::string TextOfPages(int pages) {
  std::string text;
  for (int p = 1; p <= pages; ++p) {
    text += "Page " + std::to_string(p) + "\n";
    if (p < pages)
      text += "\f";
  }
  return text;
}

struct PageCase {
  const char* name;
  std::vector<std::string> args;
  const char* pageSizePart;  // in pdfinfo's "Page size" line
};

using quillet_test::PrintTo;

// EndToEnd already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EndToEndPages : public EndToEnd, public ::testing::WithParamInterface<PageCase> {};

TEST_P(EndToEndPages, TextFileToPdf) {
  TempDir dir;
  const std::string in = dir.Write("doc.txt", "Hello from quillet-convert\n");
  std::vector<std::string> args = {in, "-o", dir.path() + "/doc.pdf", "--method", "batch"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ChildResult r = Convert(args);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  // PdfInfo gives "" on failure, so a missing or unreadable PDF fails here too.
  EXPECT_EQ(PdfInfo(dir.path() + "/doc.pdf", "Pages"), "1");
  const std::string pageSize = PdfInfo(dir.path() + "/doc.pdf", "Page size");
  EXPECT_NE(pageSize.find(GetParam().pageSizePart), std::string::npos) << pageSize;
}

// The margins, fit, scale and grid cases check that these options leave the A4 sheet width as it
// is, not how the content is laid out.
INSTANTIATE_TEST_SUITE_P(
    Host, EndToEndPages,
    ::testing::Values(
        // A4 is 595.276 pt wide; the text filter's page of 595.28 pt goes out as it is.
        PageCase{"A4", {"--paper", "A4"}, "595.2"},
        PageCase{"Letter", {"--paper", "Letter"}, "612 x 792"},
        PageCase{"A4Landscape", {"--paper", "A4", "--orientation", "landscape"}, "841.89 x 595"},
        PageCase{"Margins", {"--paper", "A4", "--margins", "10,20"}, "595"},
        PageCase{"Fit", {"--paper", "A4", "--fit"}, "595"},
        PageCase{"Scale", {"--paper", "A4", "--scale", "50"}, "595"},
        PageCase{"Grid", {"--paper", "A4", "--grid", "2x2"}, "595"}),
    [](const auto& info) { return std::string(info.param.name); });

// Document i has i pages, so outputs swapped between parallel jobs would show up as wrong page
// counts.
TEST_F(EndToEnd, EightDocumentsAtOnce) {
  TempDir dir;
  ::mkdir((dir.path() + "/out").c_str(), 0755);
  // Here -o names a directory, and each PDF takes its input's base name: doc3.txt becomes
  // out/doc3.pdf.
  std::vector<std::string> args = {"-j", "8", "-o", dir.path() + "/out", "--method", "batch"};
  for (int i = 1; i <= 8; ++i)
    args.push_back(dir.Write("doc" + std::to_string(i) + ".txt", TextOfPages(i)));
  const ChildResult r = Convert(args);
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(PdfInfo(dir.path() + "/out/doc" + std::to_string(i) + ".pdf", "Pages"),
              std::to_string(i));
  }
}

// A long document's pages reach the library's callback while it prints, not all at the end:
// page counts below the total come before Done, which has them all.
TEST_F(EndToEnd, PagesMoveDuringALongDocument) {
  // Long enough that its stream comes in over many of the library's readings of the record.
  const int kPages = 3000;
  TempDir dir;
  // The library starts the module with this process's environment: the test's print server.
  const std::vector<std::string> entries = printer_.environment();
  std::vector<std::string> names;
  names.reserve(entries.size());  // ScopedEnv keeps a pointer to its name
  std::vector<std::unique_ptr<quillet_test::ScopedEnv>> environment;
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    names.push_back(entry.substr(0, equals));
    environment.push_back(
        std::make_unique<quillet_test::ScopedEnv>(names.back().c_str(), entry.substr(equals + 1)));
  }
  quillet_host::ConversionRequest request;
  request.inputFile = dir.Write("long.txt", TextOfPages(kPages));
  request.outputFile = dir.path() + "/long.pdf";
  request.method = quillet_host::PrintingMethod::BatchConvert;
  quillet_host::RunOptions options;
  options.modulePath = quillet_test::TestEnv("QUILLET_MODULE");
  std::vector<quillet_host::Progress> seen;
  options.onProgress = [&seen](const quillet_host::Progress& p) { seen.push_back(p); };
  const quillet_host::ConversionResult result = quillet_host::Convert(request, options);
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(result.last.pagesPrinted, kPages);
  EXPECT_EQ(PdfInfo(request.outputFile, "Pages"), std::to_string(kPages));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, quillet_host::Status::Done);
  int partial = 0;
  for (const quillet_host::Progress& p : seen)
    partial += p.status == quillet_host::Status::Info && p.pagesPrinted < kPages ? 1 : 0;
  EXPECT_GT(partial, 0) << "no page count came before the last page";
}

}  // namespace

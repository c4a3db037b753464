// Files whose name does not tell their type, or tells one that nothing else prints, converted
// whole by quillet-convert through the real module, driver plugin, filter and backend with a
// private print server, in every method that applies: their text comes back line for line,
// no word past the page's edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/pdf_reading.h"

namespace quillet_test {
namespace {

// A line of about `columns` characters of words, ending in a tab.
std::string LineEndingInTab(int columns) {
  std::string line;
  for (int word = 0; static_cast<int>(line.size()) < columns; ++word)
    line += (line.empty() ? "" : " ") + std::string("w") + std::to_string(word);
  return line + "\t";
}

// Lines from 60 to 110 columns, each with a tab at its end: on the usual sheets some of them fill
// the text's width within the tab's 8 columns, and the longest wrap anyway.
std::string TrailingTabText() {
  std::string text;
  for (int columns = 60; columns <= 110; ++columns)
    text += LineEndingInTab(columns) + "\n";
  return text;
}

// A flat OpenDocument text: XML that the office suite opens and a text filter would print raw.
constexpr const char* kFlatDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.text\">\n"
    "<office:body><office:text><text:p>Flat document paragraph</text:p></office:text>"
    "</office:body></office:document>\n";

struct TypeCase {
  const char* name;
  const char* fileName;
  std::string content;
  // Each must come back as a line of the PDF's text; none: the lines of the same text without
  // the blanks at its lines' ends, converted alike.
  std::vector<std::string> lines;
  std::vector<const char*> methods;
  bool office = false;     // needs the office suite (Writer)
  bool zipped = false;     // `content` is an OpenDocument's content.xml, to be zipped
  bool fromStdin = false;  // given on standard input
  std::string notInText;   // what must not be printed (a document's raw source)
};
using quillet_test::PrintTo;

const std::vector<TypeCase>& Cases() {
  static const std::vector<TypeCase> cases = {
      {"ReadmeWithoutExtension",
       "README",
       "Quillet readme first line\nand the second one\n",
       {"Quillet readme first line", "and the second one"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"ScriptWithoutExtension",
       "configure-me",
       "#!/bin/sh\necho hello from a script\n",
       {"#!/bin/sh", "echo hello from a script"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"ShellScript",
       "build.sh",
       "#!/bin/bash\nset -e\nmake all\n",
       {"#!/bin/bash", "set -e", "make all"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"Xml",
       "notes.xml",
       "<?xml version=\"1.0\"?>\n<note>hello xml</note>\n",
       {"<?xml version=\"1.0\"?>", "<note>hello xml</note>"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"CSource",
       "main.c",
       "#include <stdio.h>\nint main(void) { return puts(\"c source\"); }\n",
       {"#include <stdio.h>", "int main(void) { return puts(\"c source\"); }"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"TextOfAnUnknownExtension",
       "tutor.fr",
       "Bienvenue dans le tutoriel\n",
       {"Bienvenue dans le tutoriel"},
       {"auto", "batch", "launch"},
       false,
       false,
       false,
       ""},
      {"TrailingTabs",
       "tabs.txt",
       TrailingTabText(),
       {},  // filled in below from the text
       {"batch", "launch"},
       false,
       false,
       false,
       ""},
      {"FlatOpenDocument",
       "letter.fodt",
       kFlatDocument,
       {"Flat document paragraph"},
       {"auto", "batch", "launch"},
       true,
       false,
       false,
       "office:document"},
      {"OpenDocumentOnStandardInput",
       "piped.odt",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<office:document-content "
       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\">"
       "<office:body><office:text><text:p>Piped document paragraph</text:p></office:text>"
       "</office:body></office:document-content>\n",
       {"Piped document paragraph"},
       {"auto", "batch", "launch"},
       true,
       true,
       true,
       "PK"},
  };
  return cases;
}

// The text with the blanks at the end of each line taken off.
std::string Trimmed(const std::string& text) {
  std::string trimmed;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    line.erase(line.find_last_not_of(" \t") + 1);
    trimmed += line + "\n";
  }
  return trimmed;
}

struct Run {
  const TypeCase* c;
  const char* method;
};
void PrintTo(const Run& run, std::ostream* os) {
  *os << run.c->name << "/" << run.method;
}

std::vector<Run> Runs() {
  std::vector<Run> runs;
  for (const TypeCase& c : Cases()) {
    for (const char* method : c.methods)
      runs.push_back({&c, method});
  }
  return runs;
}

bool WriterInstalled() {
  for (const char* program : {"/usr/bin/soffice", "/usr/bin/libreoffice"}) {
    if (::access(program, X_OK) == 0)
      return ::access("/usr/lib/libreoffice/program/libswlo.so", R_OK) == 0;
  }
  return false;
}

class TypesByContent : public testing::TestWithParam<Run> {
 protected:
  static void SetUpTestSuite() {
    if (PrivateCupsd::Installed())
      printer_ = new InstalledPrinter();
  }
  static void TearDownTestSuite() {
    delete printer_;
    printer_ = nullptr;
  }
  void SetUp() override {
    if (printer_ == nullptr)
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_->ready()) << printer_->why();
  }

  static std::string Bin(const std::string& name) {
    return TestEnv("QUILLET_TEST_BIN_DIR") + "/" + name;
  }

  // The case's input file, zipped into an OpenDocument when it is one.
  std::string WriteInput(const TypeCase& c, const std::string& folder) {
    const std::string path = folder + "/" + c.fileName;
    if (!c.zipped) {
      printer_->files().Write(path.substr(printer_->files().path().size() + 1), c.content);
      return path;
    }
    const std::string content = printer_->files().Write("content.xml", c.content);
    const ChildResult zip = RunChild(
        "/usr/bin/python3",
        {"-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "  z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')\n"
         "  z.write(sys.argv[2], 'content.xml', zipfile.ZIP_DEFLATED)\n"
         "  z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
         "manifest:version=\"1.3\"><manifest:file-entry manifest:full-path=\"/\" "
         "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
         "<manifest:file-entry manifest:full-path=\"content.xml\" "
         "manifest:media-type=\"text/xml\"/>"
         "</manifest:manifest>')\n",
         path, content});
    EXPECT_EQ(zip.exitStatus, 0) << zip.err;
    return path;
  }

  // Runs quillet-convert on the file (fed to its standard input with `fromStdin`).
  static ChildResult Convert(const std::string& input, const std::string& pdf,
                             const std::string& method, bool fromStdin) {
    const std::string convert = Bin("quillet-convert");
    const std::vector<std::string> options = {"--module=" + Bin("QuilletModule"), "--method",
                                              method, "--timeout", "120"};
    if (!fromStdin) {
      std::vector<std::string> arguments = options;
      arguments.insert(arguments.end(), {input, "-o", pdf});
      return RunChild(convert, arguments, WithEnvironment(printer_->environment(), 180));
    }
    // The test's own paths need no quoting beyond single quotes.
    std::string command = "exec '" + convert + "'";
    for (const std::string& option : options)
      command += " '" + option + "'";
    command += " - -o '" + pdf + "' < '" + input + "'";
    return RunChild("/bin/sh", {"-c", command}, WithEnvironment(printer_->environment(), 180));
  }

  static InstalledPrinter* printer_;
};
InstalledPrinter* TypesByContent::printer_ = nullptr;

TEST_P(TypesByContent, ConvertsWithItsTextInItsLinesInsideThePage) {
  const TypeCase& c = *GetParam().c;
  const std::string method = GetParam().method;
  if (c.office && !WriterInstalled())
    GTEST_SKIP() << "LibreOffice Writer is not installed";
  const std::string folder = printer_->files().path() + "/" + c.name + "-" + method;
  ASSERT_EQ(RunChild("/bin/mkdir", {"-p", folder}).exitStatus, 0);
  const std::string input = WriteInput(c, folder);
  const std::string pdf = folder + "/out.pdf";
  const ChildResult run = Convert(input, pdf, method, c.fromStdin);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  const std::vector<std::string> seen = ReadPdfLines(pdf);
  std::string all;
  for (const std::string& line : seen)
    all += line + "\n";
  std::vector<std::string> wanted = c.lines;
  if (wanted.empty()) {
    // The same text without the blanks at its lines' ends, in the same method: where it wraps a
    // line, so may this one, and nowhere else.
    const std::string twin = folder + "/twin.txt";
    printer_->files().Write(twin.substr(printer_->files().path().size() + 1), Trimmed(c.content));
    const ChildResult twinRun = Convert(twin, folder + "/twin.pdf", method, false);
    ASSERT_EQ(twinRun.exitStatus, 0) << twinRun.out << twinRun.err;
    wanted = ReadPdfLines(folder + "/twin.pdf");
    EXPECT_EQ(seen.size(), wanted.size()) << all;
  }
  for (const std::string& line : wanted) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end())
        << "no line '" << line << "' in:\n"
        << all;
  }
  if (!c.notInText.empty()) {
    EXPECT_EQ(all.find(c.notInText), std::string::npos) << all;
  }
  const std::vector<WordBox> words = ReadWordBoxes(pdf);
  EXPECT_FALSE(words.empty());
  for (const WordBox& word : words) {
    EXPECT_TRUE(word.xMin >= 0 && word.xMax <= word.pageWidth && word.yMin >= 0 &&
                word.yMax <= word.pageHeight)
        << "'" << word.word << "' on page " << word.page << " lies past the edge";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TypesByContent, testing::ValuesIn(Runs()),
                         [](const testing::TestParamInfo<Run>& info) {
                           std::string method = info.param.method;
                           return std::string(info.param.c->name) + "_" + method;
                         });

}  // namespace
}  // namespace quillet_test

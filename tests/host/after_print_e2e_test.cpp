// quillet-convert's steps after the print, through the real binary with the stand-in module
// handing over a real PDF: each result read back with qpdf, poppler's tools and Ghostscript's
// rendering, each error with its exit status and line, and no half-written PDF left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "standin_run.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/named_case.h"
#include "support/no_print_server.h"

namespace {

using quillet_host_test::ConvertPath;
using quillet_host_test::StandinPath;
using quillet_test::ChildResult;
using quillet_test::PrintTo;
using quillet_test::ReadFile;
using quillet_test::RunChild;
using quillet_test::TempDir;

// A PDF with the objects given (numbered from 1, the catalog first), with a correct xref table.
std::string PdfOf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first byte of its "N
    // 0 obj" line. The header is nine bytes long, so object 1 is listed at offset 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Taken before the table is written, because startxref must give the byte position of the word
  // xref itself.
  const std::size_t xref = pdf.size();
  // The count is one more than the objects given, because the table begins with entry 0, the head
  // of the free list. Five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, since readers find entry n by multiplication: ten
    // digits, a space, five digits, a space, the letter n, a space and a newline. Dropping the
    // space before the newline would break that.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // /Root names object 1, which is why the caller has to put the catalog first. /Size counts entry
  // 0 too, like the table's own count.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// /Length counts the content's bytes alone; the newline before endstream is not part of it.
// Content "BT" gives /Length 2.
std::string Stream(const std::string& content) {
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// Pages of Helvetica text (not embedded), one line each; the first page also has a red box.
std::string TextPdf(const std::vector<std::string>& lines) {
  // Objects 1 to 3 are fixed: catalog, page tree and font. The page tree is left empty here
  // because its /Kids are known only after the loop, but its place must be held so that the
  // numbers written as "2 0 R" and "3 0 R" are right.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Numbers start at 1, so the next object's number is the size plus one. Each page takes two,
    // itself and then its content: the first line becomes objects 4 and 5, the second 6 and 7.
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(page + 1) + " 0 R >>");
    // The box is filled in red and the color then set to blue for the text, so page one has two
    // colors for the grayscale checks to find. Later pages set no color and print in black.
    const std::string box = i == 0 ? "1 0 0 rg 10 10 100 50 re f 0 0 1 rg " : "";
    objects.push_back(Stream(box + "BT /F1 12 Tf 20 150 Td (" + lines[i] + ") Tj ET"));
  }
  // Index 1 is object number 2, the placeholder made above.
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(lines.size()) + " >>";
  return PdfOf(objects);
}

// Each page has one address in a form that is easy to cut wrongly: a query followed by a full
// stop, a bare mail address, and a host without a scheme in brackets. The words "Page one", "Page
// two" and "Page three" let the page selection tests tell the pages apart.
const std::vector<std::string> kThreePages = {"Page one see https://example.org/a?b=1. now",
                                              "Page two mail info@example.com",
                                              "Page three (www.example.com)"};

ChildResult Tool(const std::string& program, const std::vector<std::string>& args) {
  return RunChild(program, args);
}

// Limits qpdf's JSON to one top-level key, such as "qpdf" for the objects or "outlines" for the
// bookmarks. Only the printed text is returned, not the exit status.
std::string QpdfJson(const std::string& pdf, const std::string& key,
                     const std::string& password = "") {
  std::vector<std::string> args = {"--json", "--json-key=" + key};
  if (!password.empty())
    args.push_back("--password=" + password);
  args.push_back(pdf);
  return Tool("/usr/bin/qpdf", args).out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Hidden files beside the output: a step's private folder or a pending PDF left behind.
std::set<std::string> HiddenIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.starts_with(".") && name != "." && name != "..")
        names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// The fonts that pdffonts lists as not embedded (its "emb" column, fifth from the end), or -1
// when it lists none at all.
int FontsNotEmbedded(const std::string& pdf) {
  std::istringstream lines(Tool("/usr/bin/pdffonts", {pdf}).out);
  std::string line;
  int listed = 0, missing = 0;
  // The first two lines are pdffonts' column headings and the dashes under them.
  for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
  }
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
      w.push_back(word);
    // Words are counted from the end because a font's type may itself have several, as in "Type
    // 1". In "Helvetica Type 1 WinAnsi no no no 3 0" the fifth from the end is the first "no", the
    // emb column. Lines with fewer than six words are passed over, which also keeps the index in
    // range.
    if (w.size() < 6)
      continue;
    ++listed;
    missing += w[w.size() - 5] != "yes";
  }
  // With -1 for an empty list, a test that expects 0 also proves that at least one font was
  // listed.
  return listed == 0 ? -1 : missing;
}

// Whether every pixel of every page, rendered, is gray; `pages` counts the pages seen.
bool EveryPixelGray(const std::string& pdf, const std::string& folder, int& pages) {
  // 30 dots per inch keeps the images small: a page of 400 by 200 points is about 167 by 84
  // pixels. The numbers in pdftoppm's file names have no leading zeros only below ten pages, so
  // the names built in the loop suit short documents.
  Tool("/usr/bin/pdftoppm", {"-r", "30", pdf, folder + "/render"});
  pages = 0;
  for (int page = 1;; ++page) {
    const std::string path = folder + "/render-" + std::to_string(page) + ".ppm";
    // The first missing image ends the search. If not even page 1 was rendered the answer is
    // false, so a failed rendering does not pass as gray.
    if (::access(path.c_str(), R_OK) != 0)
      return pages > 0;
    ++pages;
    std::istringstream in(ReadFile(path));
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    // One whitespace byte separates the header from the binary pixels. Left unread, it would shift
    // every triple by a byte and mix the channels of neighboring pixels.
    in.get();
    for (int i = 0; i < width * height; ++i) {
      // Declarators in one declaration are evaluated from left to right, so the three reads come
      // in file order. As arguments of a single function call they would have no fixed order.
      const int r = in.get(), g = in.get(), b = in.get();
      // On a colored pixel the function returns at once, and `pages` then holds the number of the
      // page where it was found, not the document's total.
      if (r != g || g != b)
        return false;
    }
  }
}

// A run of quillet-convert on one document whose PDF is `pdf`.
struct AfterPrintRun {
  explicit AfterPrintRun(const std::string& pdf = TextPdf(kThreePages)) {
    const std::string printed = dir.Write("printed.pdf", pdf);
    input = dir.Write("doc.txt", "status:ReadyToPrint;copy:" + printed + ";status:Done:1:1");
    output = dir.path() + "/out.pdf";
  }
  // Puts the module, method, input and output before the row's own options, so that a row lists
  // only what it tests. Both lists are taken by value because they are added to here.
  ChildResult Run(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    args.insert(args.begin(), {"--module=" + StandinPath(), "--method=batch", input, "-o", output});
    environment.push_back(quillet_test::NoPrintServer());
    return RunChild(ConvertPath(), args, quillet_test::WithEnvironment(environment));
  }
  TempDir dir;
  std::string input, output;
};

// The baseline for the step tests: it shows that their checks do not already hold for the
// untouched PDF. The red box makes it colored, its font is not embedded, and it has no links.
TEST(AfterPrintFixture, ShowsTheFaultsTheStepsMend) {
  AfterPrintRun run;
  const ChildResult r = run.Run({});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Untouched without steps: the printer's bytes.
  EXPECT_EQ(ReadFile(run.output), ReadFile(run.dir.path() + "/printed.pdf"));
  int pages = 0;
  EXPECT_FALSE(EveryPixelGray(run.output, run.dir.path(), pages));
  // The three pages share font object 3, so it is listed once.
  EXPECT_EQ(FontsNotEmbedded(run.output), 1);
  EXPECT_FALSE(Has(QpdfJson(run.output, "qpdf"), "/URI"));
}

// Each step, or a few together, and what the PDF shows of it.
struct StepCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  // Called only after the tool has exited with 0; it reads the result through the run's output
  // path and folder.
  std::function<void(AfterPrintRun&)> check;
};

class AfterPrintStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(AfterPrintStep, ShowsInThePdf) {
  AfterPrintRun run;
  // Arguments naming "@/" name files of the test's folder.
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    // Only the "@" is replaced: "@/password.txt" becomes the folder's path followed by
    // "/password.txt". The folder is new for each test, so the static table cannot name it.
    if (a.starts_with("@/"))
      a = run.dir.path() + a.substr(1);
  }
  // The second line is there to show that only the first is used as the password: the row expects
  // "from a file" to open the PDF.
  run.dir.Write("password.txt", "from a file\nsecond line\n");
  const ChildResult r = run.Run(args, GetParam().environment);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The check may put rendered images into the same folder. Their names begin with "render-", so
  // the search for hidden files that follows is not disturbed.
  GetParam().check(run);
  EXPECT_TRUE(HiddenIn(run.dir.path()).empty());
  // A sound file: qpdf's check finds nothing to warn about.
  const bool encrypted = Tool("/usr/bin/qpdf", {"--requires-password", run.output}).exitStatus == 0;
  // qpdf's --requires-password exits with 0 when a password is needed. Such a file is left out
  // here, because --check is run without one and could not open it.
  if (!encrypted) {
    const ChildResult check = Tool("/usr/bin/qpdf", {"--check", run.output});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  }
}

// The text of the PDF's pages as pdftotext reads them.
std::string PageText(const std::string& pdf, const std::string& password = "") {
  std::vector<std::string> args;
  if (!password.empty())
    args = {"-upw", password};
  // The "-" sends the text to standard output, where it is captured, instead of to a file beside
  // the PDF.
  args.insert(args.end(), {pdf, "-"});
  return Tool("/usr/bin/pdftotext", args).out;
}

// Checks three things: the encryption is revision 6 (AES with a 256-bit key), the file does not
// open without a password, and with the given one its text can be read. The text looked for is on
// page two, so the row must keep that page.
void ExpectOpensOnlyWith(const std::string& pdf, const std::string& password) {
  EXPECT_TRUE(Has(Tool("/usr/bin/qpdf", {"--show-encryption", "--password=" + password, pdf}).out,
                  "R = 6"));
  EXPECT_EQ(Tool("/usr/bin/qpdf", {"--requires-password", pdf}).exitStatus, 0);
  EXPECT_TRUE(Has(PageText(pdf, password), "Page two"));
}

const StepCase kSteps[] = {
    {"Information",
     {"--title", "Ünïcode title", "--author", "A. Writer", "--subject", "Sub", "--keywords",
      "k1, k2"},
     {},
     [](AfterPrintRun& run) {
       // pdfinfo pads its labels to a fixed width, so the run of spaces in each expected string is
       // part of the match.
       const std::string info = Tool("/usr/bin/pdfinfo", {run.output}).out;
       EXPECT_TRUE(Has(info, "Title:           Ünïcode title")) << info;
       EXPECT_TRUE(Has(info, "Author:          A. Writer")) << info;
       EXPECT_TRUE(Has(info, "Subject:         Sub")) << info;
       EXPECT_TRUE(Has(info, "Keywords:        k1, k2")) << info;
     }},
    {"TitleIsTheDocumentsNameByDefault",
     {"--author", "A"},
     {},
     [](AfterPrintRun& run) {
       // The newline at the end makes the match exact: the title is the input's name without its
       // extension, and "doc.txt" would not pass.
       EXPECT_TRUE(Has(Tool("/usr/bin/pdfinfo", {run.output}).out, "Title:           doc\n"));
     }},
    {"EncryptionWithPermissions",
     {"--user-password", "user pw", "--owner-password", "owner pw", "--permissions", "print,copy"},
     {},
     [](AfterPrintRun& run) {
       ExpectOpensOnlyWith(run.output, "user pw");
       // Opened with the user password on purpose: the permissions bind that reader, and qpdf also
       // reports which of the two passwords it was given.
       const std::string shown =
           Tool("/usr/bin/qpdf", {"--show-encryption", "--password=user pw", run.output}).out;
       EXPECT_TRUE(Has(shown, "print high resolution: allowed")) << shown;
       EXPECT_TRUE(Has(shown, "extract for any purpose: allowed")) << shown;
       EXPECT_TRUE(Has(shown, "modify other: not allowed")) << shown;
       EXPECT_TRUE(Has(shown, "modify document assembly: not allowed")) << shown;
       // The user password is not the owner's.
       EXPECT_TRUE(Has(shown, "Supplied password is user password")) << shown;
     }},
    {"UserPasswordAloneIsAlsoTheOwners",
     {"--user-password", "only"},
     {},
     [](AfterPrintRun& run) { ExpectOpensOnlyWith(run.output, "only"); }},
    {"PasswordFromAFile",
     {"--user-password-file", "@/password.txt"},
     {},
     [](AfterPrintRun& run) { ExpectOpensOnlyWith(run.output, "from a file"); }},
    {"PasswordFromTheEnvironment",
     {"--user-password-env", "QUILLET_TEST_PW"},
     {"QUILLET_TEST_PW=from the environment"},
     [](AfterPrintRun& run) { ExpectOpensOnlyWith(run.output, "from the environment"); }},
    {"Linearize",
     {"--linearize"},
     {},
     [](AfterPrintRun& run) {
       const ChildResult check = Tool("/usr/bin/qpdf", {"--check-linearization", run.output});
       EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
       // The text is needed besides the exit status, because qpdf can also exit with 0 after
       // merely saying that a file is not linearized.
       EXPECT_TRUE(Has(check.out, "no linearization errors")) << check.out;
     }},
    {"PagesInTheDocumentsOrder",
     {"--pages", "3,1"},
     {},
     [](AfterPrintRun& run) {
       // "3,1" chooses pages but does not reorder them: page one still comes before page three.
       const std::string text = PageText(run.output);
       EXPECT_LT(text.find("Page one"), text.find("Page three")) << text;
       EXPECT_FALSE(Has(text, "Page two")) << text;
     }},
    {"PagesToTheEnd",
     {"--pages", "2-"},
     {},
     [](AfterPrintRun& run) {
       const std::string text = PageText(run.output);
       EXPECT_FALSE(Has(text, "Page one")) << text;
       EXPECT_TRUE(Has(text, "Page two") && Has(text, "Page three")) << text;
     }},
    {"Hyperlinks",
     {"--convert-hyperlinks"},
     {},
     [](AfterPrintRun& run) {
       // qpdf's JSON marks text strings with "u:". With that prefix and the closing quote in the
       // expected text, the whole address must match, not just its beginning.
       const std::string objects = QpdfJson(run.output, "qpdf");
       // Each address once, without the sentence's full stop or the unopened bracket.
       for (const char* uri : {"u:https://example.org/a?b=1\"", "u:mailto:info@example.com\"",
                               "u:http://www.example.com\""})
         EXPECT_TRUE(Has(objects, uri)) << uri;
       // The JSON does not carry the data of streams, so the page text, which does contain "b=1."
       // and "com)", cannot cause a match here; only a wrongly cut link could.
       EXPECT_FALSE(Has(objects, "b=1.")) << objects;
       EXPECT_FALSE(Has(objects, "com)")) << objects;
     }},
    {"Grayscale",
     {"--grayscale"},
     {},
     [](AfterPrintRun& run) {
       int pages = 0;
       EXPECT_TRUE(EveryPixelGray(run.output, run.dir.path(), pages));
       // The count shows that the conversion kept all three pages, since a gray PDF with pages
       // lost would pass the pixel check alone.
       EXPECT_EQ(pages, 3);
     }},
    {"EmbedStandardFonts",
     {"--embed-standard-fonts"},
     {},
     [](AfterPrintRun& run) {
       const std::string fonts = Tool("/usr/bin/pdffonts", {run.output}).out;
       // A substring match also accepts the name of an embedded subset, which has a tag of six
       // letters and a plus sign in front.
       EXPECT_TRUE(Has(fonts, "Helvetica")) << fonts;
       EXPECT_EQ(FontsNotEmbedded(run.output), 0) << fonts;
     }},
    {"PdfA",
     {"--pdfa", "--title", "Archived", "--convert-hyperlinks"},
     {},
     [](AfterPrintRun& run) {
       const std::string xmp = Tool("/usr/bin/pdfinfo", {"-meta", run.output}).out;
       // XMP may write a property as an attribute or as an element; both forms are valid, so
       // either is accepted.
       EXPECT_TRUE(Has(xmp, "pdfaid:part='2'") || Has(xmp, "<pdfaid:part>2<")) << xmp;
       EXPECT_TRUE(Has(xmp, "pdfaid:conformance='B'") || Has(xmp, "<pdfaid:conformance>B<")) << xmp;
       EXPECT_TRUE(Has(xmp, "Archived")) << xmp;
       const std::string objects = QpdfJson(run.output, "qpdf");
       // PDF/A-2 uses the same output intent name as PDF/A-1, so the 1 at its end does not
       // contradict the part 2 checked above.
       EXPECT_TRUE(Has(objects, "/GTS_PDFA1")) << "no output intent";
       EXPECT_TRUE(Has(objects, "/DestOutputProfile"));
       EXPECT_TRUE(Has(objects, "https://example.org/a?b=1")) << "the links are kept";
       // No option of this row asks for embedding; PDF/A itself demands it.
       EXPECT_EQ(FontsNotEmbedded(run.output), 0);
     }},
    {"GrayscalePdfA",
     {"--pdfa", "--grayscale"},
     {},
     [](AfterPrintRun& run) {
       int pages = 0;
       EXPECT_TRUE(EveryPixelGray(run.output, run.dir.path(), pages));
       EXPECT_TRUE(Has(QpdfJson(run.output, "qpdf"), "/GTS_PDFA1"));
     }},
};

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Steps, AfterPrintStep, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// What is refused before anything runs (exit status 2), and the step that fails afterwards
// (exit status 1): either way the output is not written and nothing is left beside it.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* linePart;
  // The default lets rows that need no environment of their own leave the field out.
  std::vector<std::string> environment = {};
};

class AfterPrintRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AfterPrintRefused, SaysWhyAndWritesNothing) {
  AfterPrintRun run;
  const ChildResult r = run.Run(GetParam().args, GetParam().environment);
  EXPECT_EQ(r.exitStatus, GetParam().exitStatus) << r.err;
  EXPECT_TRUE(Has(r.err, GetParam().linePart)) << r.err;
  // F_OK asks only whether the file exists, so even an empty output would fail the test.
  EXPECT_NE(::access(run.output.c_str(), F_OK), 0);
  EXPECT_TRUE(HiddenIn(run.dir.path()).empty());
}

// A malformed range such as "3-1" is refused from the option alone, with 2. That page 9 is too
// high shows only once the printed PDF's three pages are known, so that row expects 1. The rows
// with PATH=/nonexistent make a step fail after a print that succeeded.
const RefusedCase kRefused[] = {
    {"PageZero", {"--pages", "0"}, 2, "--pages: cannot read the page ranges '0'"},
    {"BackwardRange", {"--pages", "3-1"}, 2, "--pages: cannot read"},
    {"TrailingComma", {"--pages", "1,"}, 2, "--pages: cannot read"},
    {"UnknownPermission",
     {"--owner-password", "o", "--permissions", "print,fly"},
     2,
     "--permissions: cannot read 'print,fly'"},
    {"PermissionsWithoutOwner",
     {"--user-password", "u", "--permissions", "print"},
     2,
     "give an --owner-password"},
    {"PdfaEncrypted", {"--pdfa", "--user-password", "u"}, 2, "a PDF/A cannot be encrypted"},
    {"EmptyPassword", {"--user-password", ""}, 2, "--user-password: the password is empty"},
    {"UnsetVariable",
     {"--user-password-env", "QUILLET_TEST_UNSET"},
     2,
     "the variable 'QUILLET_TEST_UNSET' is not set"},
    {"MissingPasswordFile",
     {"--owner-password-file", "/nonexistent/pw"},
     2,
     "--owner-password-file: cannot read a line from '/nonexistent/pw'"},
    {"TwoSourcesOfOnePassword",
     {"--user-password", "a", "--user-password-env", "X"},
     2,
     "excludes"},
    {"PageBeyondTheDocument",
     {"--pages", "2,9"},
     1,
     "the step 'pages' after the print failed: page 9 is beyond the document's 3 pages"},
    {"NoGhostscript",
     {"--grayscale"},
     1,
     "the step 'grayscale' after the print failed",
     {"PATH=/nonexistent"}},
    {"NoTextReader",
     {"--convert-hyperlinks", "--user-password", "u"},
     1,
     "the step 'hyperlinks' after the print failed",
     {"PATH=/nonexistent"}},
};

INSTANTIATE_TEST_SUITE_P(Errors, AfterPrintRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AfterPrintRefused, APdfThatIsNoneFailsTheFirstStep) {
  // The header line is that of a PDF, but no object or xref table follows. The error is expected
  // under the name 'reading', not under that of the option given.
  AfterPrintRun run("%PDF-1.4\nnot really\n");
  const ChildResult r = run.Run({"--title", "T"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(Has(r.err, "the step 'reading' after the print failed")) << r.err;
  EXPECT_NE(::access(run.output.c_str(), F_OK), 0);
  EXPECT_TRUE(HiddenIn(run.dir.path()).empty());
}

// --merge: the documents' PDFs in the order given, one bookmark each, the steps made once.
TEST(Merge, PutsTheInputsInOrderWithABookmarkEach) {
  TempDir dir;
  const std::string first = dir.Write("first.pdf", TextPdf({"Alpha one", "Alpha two"}));
  const std::string second = dir.Write("second.pdf", TextPdf({"Beta one"}));
  // The names sort in the opposite order to the one given on the command line, so a merge that
  // sorted its inputs would fail the order checks below.
  const std::string a =
      dir.Write("b-first.txt", "status:ReadyToPrint;copy:" + first + ";status:Done:1:2");
  const std::string b =
      dir.Write("a-second.txt", "status:ReadyToPrint;copy:" + second + ";status:Done:1:1");
  const std::string out = dir.path() + "/book.pdf";
  const ChildResult r = RunChild(
      ConvertPath(),
      {"--module=" + StandinPath(), "--method=batch", "--merge", a, b, "-o", out, "--pages", "2-"},
      quillet_test::WithEnvironment({quillet_test::NoPrintServer()}));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "merged 2 documents -> " + out)) << r.err;
  const std::string text = PageText(out);
  // The merged PDF has three pages: Alpha one, Alpha two, Beta one. "2-" applied to the whole
  // leaves the last two; applied to each input it would have dropped Beta one as well.
  EXPECT_FALSE(Has(text, "Alpha one")) << "--pages applies to the merged PDF: " << text;
  EXPECT_LT(text.find("Alpha two"), text.find("Beta one")) << text;
  const std::string outlines = QpdfJson(out, "outlines");
  EXPECT_LT(outlines.find("\"title\": \"b-first.txt\""),
            outlines.find("\"title\": \"a-second.txt\""))
      << outlines;
  // Needed besides the comparison above: find returns npos, the largest value, for a missing
  // title, so the "less than" would also hold if the second bookmark were absent.
  EXPECT_NE(outlines.find("a-second.txt"), std::string::npos) << outlines;
  // The merged PDF takes its title from the output's name without the extension, whereas the
  // bookmarks carry the inputs' full file names.
  EXPECT_TRUE(Has(Tool("/usr/bin/pdfinfo", {out}).out, "Title:           book\n"));
  EXPECT_TRUE(HiddenIn(dir.path()).empty());
}

TEST(Merge, APartThatFailsLeavesNoMergedPdf) {
  TempDir dir;
  const std::string good = dir.Write("good.pdf", TextPdf({"Fine"}));
  const std::string a = dir.Write("a.txt", "status:ReadyToPrint;copy:" + good + ";status:Done:1:1");
  // The first part prints well and only this second one reports an error, so a finished part's PDF
  // is already there when the merge has to be given up.
  const std::string b = dir.Write("b.txt", "status:Error;exit:-1");
  const std::string out = dir.path() + "/book.pdf";
  const ChildResult r = RunChild(
      ConvertPath(), {"--module=" + StandinPath(), "--method=batch", "--merge", a, b, "-o", out},
      quillet_test::WithEnvironment({quillet_test::NoPrintServer()}));
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(::access(out.c_str(), F_OK), 0);
  EXPECT_TRUE(HiddenIn(dir.path()).empty());
}

struct MergeUsageCase {
  const char* name;
  std::vector<std::string> output;  // "@" stands for the test's folder
  const char* linePart;
};

class MergeUsage : public ::testing::TestWithParam<MergeUsageCase> {};

TEST_P(MergeUsage, IsRefused) {
  TempDir dir;
  // An empty script is enough, since the command line is expected to be refused whatever the
  // documents hold. The same file given twice serves as the two inputs.
  const std::string a = dir.Write("a.txt", "");
  std::vector<std::string> args = {"--module=" + StandinPath(), "--merge", a, a};
  for (std::string o : GetParam().output)
    args.push_back(o == "@" ? dir.path() : o);
  const ChildResult r =
      RunChild(ConvertPath(), args, quillet_test::WithEnvironment({quillet_test::NoPrintServer()}));
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_TRUE(Has(r.err, GetParam().linePart)) << r.err;
}

// A merge makes a single PDF, so -o has to name a file: leaving it out and naming an existing
// folder are each refused with a message of their own.
const MergeUsageCase kMergeUsage[] = {
    {"NoOutput", {}, "--merge: name the merged PDF with -o"},
    {"OutputIsAFolder", {"-o", "@"}, "--merge: -o names a folder"},
};

INSTANTIATE_TEST_SUITE_P(Merge, MergeUsage, ::testing::ValuesIn(kMergeUsage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The quick pass-through check on files written by hand: it counts the pages of plain files
// whose pages are the sheet, and gives no answer (leaving libqpdf to decide) on every file it
// could misjudge: what is inherited, referred to, damaged, updated, encrypted or hidden in a
// stream, a page that would be laid out again, a tree that loops.
#include "layout/pass_through_check.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "layout/pdf_layout.h"
#include "support/named_case.h"
#include "support/sample_pdf.h"

namespace {

using quillet_test::PrintTo;

using quillet_printer::PagesPassingThrough;
using quillet_printer::SheetSize;
using quillet_test::PdfFromObjects;

// US Letter in points, 72 to the inch: 8.5 x 72 = 612 and 11 x 72 = 792.
constexpr SheetSize LETTER{612, 792};
// In points, like the sheet: the WithinTolerance case is off by 0.05 on both sides and still
// counts, while a page of 595 x 842 does not.
constexpr double TOLERANCE = 0.1;

// A catalog, a page tree of two Letter pages and their shared content stream, as objects 1 to 5.
std::vector<std::string> TwoPages() {
  // A string's place in the list is its object number, and the references inside depend on that,
  // so further objects have to be added at the end, where they become object 6 and up. The
  // stream's /Length is right as written: "0 0 m 9 9 l" has 11 bytes.
  return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>",
          "<< /Length 11 >>\nstream\n0 0 m 9 9 l\nendstream"};
}

// Replaces the first `from` in object `number` (from 1) with `to`.
void Edit(std::vector<std::string>& objects, std::size_t number, const std::string& from,
          const std::string& to) {
  // Numbers start at 1 as in the PDF, so object 1 is at index 0; `at` throws for 0 or for a number
  // past the end.
  std::string& object = objects.at(number - 1);
  const std::size_t at = object.find(from);
  // Without this check a case with a mistyped `from` would quietly test the plain document. The
  // assertion leaves this function alone, not the test that called it, but the test is marked as
  // failed.
  ASSERT_NE(at, std::string::npos) << from;
  object.replace(at, from.size(), to);
}

// Both pages' entry `from` becomes `to`.
std::function<void(std::vector<std::string>&)> BothPages(std::string from, std::string to) {
  // Captures copies, because the returned function is stored in a test case and runs long after
  // these parameters are gone. Objects 3 and 4 are the two pages that TwoPages makes.
  return [from, to](std::vector<std::string>& objects) {
    Edit(objects, 3, from, to);
    Edit(objects, 4, from, to);
  };
}

std::function<void(std::vector<std::string>&)> InObject(std::size_t number, std::string from,
                                                        std::string to) {
  // Copies its three values for the same reason, and changes one object, so a case can make a
  // single page differ while the other stays plain.
  return [=](std::vector<std::string>& objects) { Edit(objects, number, from, to); };
}

// A stream object of `bytes` bytes of noise, under `filter` (none: stored raw).
std::string NoiseStream(std::size_t bytes, const std::string& filter) {
  std::string data(bytes, '\0');
  // A fixed starting value gives the same noise in each run, so a failure can be repeated.
  std::uint32_t state = 7;
  for (char& c : data) {
    // Unsigned arithmetic wraps at 32 bits, which the generator needs; a signed overflow would be
    // undefined.
    state = state * 1103515245u + 12345u;
    // Takes the top byte, since the low bits of such a generator repeat after very few steps.
    c = static_cast<char>(state >> 24);
  }
  // `filter` is set directly before /Length, so a caller's text has to end in a space, as "/Filter
  // [] " does.
  return "<< " + filter + "/Length " + std::to_string(bytes) + " >>\nstream\n" + data +
         "\nendstream";
}

// The two edits act at different times. `objects` changes the text before the file is put
// together, so the file stays consistent; `file` changes the finished bytes, so it can make the
// cross-reference table disagree with what it points to.
struct CheckCase {
  const char* name;
  std::function<void(std::vector<std::string>&)> objects;  // edits the two pages' objects
  std::function<void(std::string&)> file;                  // then edits the written file
  std::optional<long long> pages;                          // nothing: left to libqpdf
  // Handed to the check as it is: with true a 792 x 612 page counts on the 612 x 792 sheet, with
  // false it gets no answer. LandscapePage and LandscapePageOnFixedPortrait differ in this alone.
  bool turnedToo = true;
};

class PassThroughCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(PassThroughCheckTest, CountsPlainSheetsAndLeavesTheRestToLibqpdf) {
  const CheckCase& c = GetParam();
  std::vector<std::string> objects = TwoPages();
  // Cases that need no edit leave the function empty, and calling an empty std::function would
  // throw.
  if (c.objects)
    c.objects(objects);
  std::string pdf = PdfFromObjects(objects);
  if (c.file)
    c.file(pdf);
  // Compares two optionals, so "no answer" matches only an empty `pages` and is not the same as a
  // count of 0.
  EXPECT_EQ(PagesPassingThrough(pdf, LETTER, c.turnedToo, TOLERANCE), c.pages);
}

// In the fourth place 2 means that both pages must be counted, and {} is the empty optional: no
// answer. Several edits of the finished file swap text for as many bytes ("4 0 obj" for "6 0 obj",
// "/Size 6" for "/Size 9"), so the offsets stay right and the named defect is the one thing wrong.
// BytesBeforeTheHeader does the opposite: one added byte puts each recorded offset off by one.
INSTANTIATE_TEST_SUITE_P(
    Files, PassThroughCheckTest,
    testing::Values(
        CheckCase{"Plain", {}, {}, 2},
        CheckCase{"WithinTolerance", BothPages("612 792", "612.05 791.95"), {}, 2},
        CheckCase{"BoxCornersSwapped", BothPages("0 0 612 792", "612 792 0 0"), {}, 2},
        CheckCase{"InheritedMediaBox",
                  [](auto& o) {
                    // The box moves from the pages to their parent. The pages' own boxes have to
                    // go as well, since a page's own entry wins over an inherited one, as the next
                    // case shows.
                    Edit(o, 2, "/Count 2", "/Count 2 /MediaBox [0 0 612 792]");
                    BothPages("/MediaBox [0 0 612 792] ", "")(o);
                  },
                  {},
                  2},
        CheckCase{"OwnBoxOverInherited",
                  InObject(2, "/Count 2", "/Count 2 /MediaBox [0 0 100 100]"),
                  {},
                  2},
        CheckCase{"MediaBoxReferred",
                  [](auto& o) {
                    BothPages("[0 0 612 792]", "6 0 R")(o);
                    // Becomes object 6, which both pages now name, because TwoPages fills 1 to 5.
                    o.push_back("[0 0 612 792]");
                  },
                  {},
                  2},
        CheckCase{"InheritedRotation", InObject(2, "/Count 2", "/Count 2 /Rotate 90"), {}, {}},
        CheckCase{"FullTurn", BothPages("/Contents", "/Rotate 360 /Contents"), {}, 2},
        CheckCase{"RotationReal", BothPages("/Contents", "/Rotate 0.0 /Contents"), {}, {}},
        CheckCase{
            "InheritedCropBox", InObject(2, "/Count 2", "/Count 2 /CropBox [0 0 600 792]"), {}, {}},
        CheckCase{"CropBoxIsTheMediaBox",
                  BothPages("/Contents", "/CropBox [0 0 612 792] /Contents"),
                  {},
                  2},
        CheckCase{"OtherSize", InObject(4, "612 792", "595 842"), {}, {}},
        CheckCase{"LandscapePage", BothPages("612 792", "792 612"), {}, 2},
        CheckCase{"LandscapePageOnFixedPortrait", BothPages("612 792", "792 612"), {}, {}, false},
        CheckCase{"Annotated", InObject(4, "/Contents", "/Annots [6 0 R] /Contents"), {}, {}},
        CheckCase{"NoAnnotations", BothPages("/Contents", "/Annots [] /Contents"), {}, 2},
        CheckCase{"PageAction", InObject(3, "/Contents", "/AA << >> /Contents"), {}, {}},
        CheckCase{"UserUnit", InObject(3, "/Contents", "/UserUnit 1 /Contents"), {}, {}},
        CheckCase{"EscapedKey", InObject(3, "/Contents", "/Annot#73 [6 0 R] /Contents"), {}, {}},
        CheckCase{"PassableCatalogEntry",
                  InObject(1, "/Pages", "/Lang (en\\) (GB)) /PageMode /UseNone /Pages"),
                  {},
                  2},
        CheckCase{"Names", InObject(1, "/Pages", "/Names << >> /Pages"), {}, {}},
        CheckCase{"OpenAction", InObject(1, "/Pages", "/OpenAction [3 0 R /Fit] /Pages"), {}, {}},
        CheckCase{"NotACatalog", InObject(1, "/Catalog", "/Catalogue"), {}, {}},
        CheckCase{"LeafNotMarkedAPage", InObject(4, "/Type /Page", "/Type /Pagex"), {}, {}},
        CheckCase{"WrongParent", InObject(4, "/Parent 2 0 R", "/Parent 1 0 R"), {}, {}},
        CheckCase{"CountClaimsMore", InObject(2, "/Count 2", "/Count 3"), {}, {}},
        CheckCase{"PageTwice", InObject(2, "4 0 R", "3 0 R"), {}, {}},
        CheckCase{"TreeLoops", InObject(2, "4 0 R", "2 0 R"), {}, {}},
        CheckCase{"KidIsAStream", InObject(2, "4 0 R", "5 0 R"), {}, {}},
        CheckCase{"OtherGeneration", InObject(2, "4 0 R", "4 1 R"), {}, {}},
        CheckCase{"NestedTooDeep",
                  InObject(3, "/Contents", "/X " + std::string(100000, '[') + " /Contents"),
                  {},
                  {}},
        // Only a raw stream can be large: a long page tree or a string of any size cannot.
        CheckCase{"LargeString",
                  InObject(2, "/Count 2", "/Count 2 /Pad (" + std::string(100000, 'x') + ")"),
                  {},
                  2},
        CheckCase{"LargeCompressedStream",
                  [](auto& o) { o[4] = NoiseStream(100000, "/Filter /DCTDecode "); },
                  {},
                  2},
        CheckCase{"LargeRawStream", [](auto& o) { o[4] = NoiseStream(100000, ""); }, {}, {}},
        CheckCase{"LargeRawStreamEmptyFilters",
                  [](auto& o) { o[4] = NoiseStream(100000, "/Filter [] "); },
                  {},
                  {}},
        CheckCase{"OffsetNamesAnotherObject",
                  {},
                  [](std::string& f) { f.replace(f.find("4 0 obj"), 7, "6 0 obj"); },
                  {}},
        CheckCase{"TableDamaged",
                  {},
                  [](std::string& f) { f.replace(f.rfind(" n \n"), 4, " x \n"); },
                  {}},
        CheckCase{"NoTable",
                  {},
                  [](std::string& f) { f.replace(f.rfind("startxref"), 9, "startxrex"); },
                  {}},
        CheckCase{"TableOutsideTheFile",
                  {},
                  [](std::string& f) { f.replace(f.rfind("startxref\n") + 10, 1, "9999999"); },
                  {}},
        CheckCase{"SizeDisagrees",
                  {},
                  [](std::string& f) { f.replace(f.find("/Size 6"), 7, "/Size 9"); },
                  {}},
        CheckCase{"Encrypted",
                  {},
                  [](std::string& f) { f.replace(f.find("/Root"), 5, "/Encrypt 5 0 R /Root"); },
                  {}},
        CheckCase{"Updated",
                  {},
                  [](std::string& f) { f.replace(f.find("/Root"), 5, "/Prev 9 /Root"); },
                  {}},
        CheckCase{"BytesBeforeTheHeader", {}, [](std::string& f) { f.insert(0, "\n"); }, {}},
        CheckCase{"Truncated", {}, [](std::string& f) { f.resize(f.size() / 2); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PassThroughCheckTest, LeavesCrossReferenceStreamsToLibqpdf) {
  QPDF pdf;
  const std::string plain = PdfFromObjects(TwoPages());
  // libqpdf reads from this memory without copying it, so `plain` has to stay alive until the
  // writer is done.
  pdf.processMemoryFile("plain", plain.data(), plain.size());
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // Packs objects into object streams. A classic table cannot record where such objects are, so
  // the file gets a cross-reference stream, which the quick check does not read.
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.write();
  const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
  const std::string packed(reinterpret_cast<const char*>(written->getBuffer()), written->getSize());
  EXPECT_EQ(PagesPassingThrough(packed, LETTER, true, TOLERANCE), std::nullopt);
  // The layout still passes it through, on libqpdf's reading.
  quillet_printer::LayoutResult result;
  std::string error;
  ASSERT_TRUE(quillet_printer::LayOutPdf(packed, {}, result, error)) << error;
  EXPECT_TRUE(result.unchanged);
  EXPECT_EQ(result.pages, 2);
}

TEST(PassThroughCheckTest, CountsALongDocumentAsItCame) {
  const std::string pdf = quillet_test::MakePdf(10000);
  // The quick check and the full layout have to agree on the count, and the bytes must come back
  // untouched, for a long page tree just as for the two pages above.
  EXPECT_EQ(PagesPassingThrough(pdf, LETTER, true, TOLERANCE), 10000);
  quillet_printer::LayoutResult result;
  std::string error;
  ASSERT_TRUE(quillet_printer::LayOutPdf(pdf, {}, result, error)) << error;
  EXPECT_TRUE(result.unchanged);
  EXPECT_EQ(result.pages, 10000);
  EXPECT_EQ(result.pdf, pdf);
}

}  // namespace

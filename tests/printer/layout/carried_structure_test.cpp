// What a laid-out document keeps besides the look of its pages: links where their words went and
// pointing at the sheet and place of their target, outlines, named destinations, page labels, a
// form field, XMP and the language; and each sheet in the orientation of its page. The source is
// a small two-page document made here, upright and in landscape; the output is read back as a
// user's tools read it (`pdftotext -bbox` for where words are, `pdfinfo -box` for the sheets,
// libqpdf for the document's objects, `qpdf --check`).
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageLabelDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "layout/pdf_layout.h"
#include "support/child_process.h"
#include "support/pdf_reading.h"

namespace {

using quillet_printer::LayOutPdf;
using quillet_printer::LayoutResult;
using quillet_printer::LayoutSettings;
using quillet_test::RunChild;
using quillet_test::TempDir;
using quillet_test::WordBox;

// The test asks just that a metadata stream with some bytes comes through, so this packet can
// change without touching the checks. Single quotes inside it spare escaping in the C string.
constexpr char kXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title>Quillet fixture</dc:title>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// A rectangle in PDF points, y upwards.
struct Rect {
  double llx = 0, lly = 0, urx = 0, ury = 0;
};

// Lets the checks below print a rectangle when they fail, in the order left, bottom, right, top.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << "[" << r.llx << " " << r.lly << " " << r.urx << " " << r.ury << "]";
}

// A PDF rectangle may name any two opposite corners, so they are sorted here. Inside and the
// distance and orientation checks rely on the lower left corner coming first.
Rect ToRect(QPDFObjectHandle array) {
  const QPDFObjectHandle::Rectangle r = array.getArrayAsRectangle();
  return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
          std::max(r.lly, r.ury)};
}

// A positive slack loosens the test on all four sides. The default of half a point absorbs
// rounding in the written numbers and in what the tools print.
bool Inside(const Rect& inner, const Rect& outer, double slack = 0.5) {
  return inner.llx >= outer.llx - slack && inner.lly >= outer.lly - slack &&
         inner.urx <= outer.urx + slack && inner.ury <= outer.ury + slack;
}

// How far a point is from a rectangle (0 inside it).
double Distance(double x, double y, const Rect& r) {
  // At most one of the two differences is positive on each axis, and the 0.0 wins between the
  // edges. For x = 10 and a rectangle from 45 to 120, they are 35 and -110, so dx is 35.
  const double dx = std::max({r.llx - x, 0.0, x - r.urx});
  const double dy = std::max({r.lly - y, 0.0, y - r.ury});
  return std::hypot(dx, dy);
}

// The name /F1 must match the one in the field's appearance stream and in the /DA strings, since
// both the appearance and the form's /DR take their resources from here.
QPDFObjectHandle FontResources(QPDFObjectHandle font) {
  QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  return resources;
}

// The source: page 1 says "Follow" under a link to page 2's "Chapter", page 2 holds a text
// field; an outline entry for each page, a named destination, roman page labels, XMP and a
// language. `width` x `height` points a page, shown turned by `rotate`.
std::string MakeSource(double width, double height, int rotate) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(pdf);
  // Baseline of the word on each page, 60 points below the top edge: 440 on a page 500 high. The
  // link's rectangle and the destination are placed from it, so they move with the word.
  const double top = height - 60;
  // The order of the words is the order of the pages, because addPage with false appends. The
  // pages are indirect objects so that destinations and the field's /P can refer to them.
  for (const char* word : {"Follow", "Chapter"}) {
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height) +
        "] /Rotate " + std::to_string(rotate) + " >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    resources.getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", pdf.newStream("BT /F1 20 Tf 50 " + std::to_string(top) + " Td (" +
                                               word + ") Tj ET"));
    helper.addPage(QPDFPageObjectHelper(page), false);
  }
  std::vector<QPDFPageObjectHelper> pages = helper.getAllPages();
  QPDFObjectHandle first = pages[0].getObjectHandle();
  QPDFObjectHandle second = pages[1].getObjectHandle();
  // The text is parsed without a document and so cannot hold a reference to a page; null keeps the
  // place until setArrayItem puts page 2 there. The point lies 30 points above the baseline, at y
  // = 470 on a page 500 high. Each call builds a new array, so the link, the outline entry and the
  // name do not share one object.
  const auto target = [&] {
    QPDFObjectHandle dest =
        QPDFObjectHandle::parse("[null /XYZ 50 " + std::to_string(top + 30) + " 0]");
    dest.setArrayItem(0, second);
    return dest;
  };

  // Encloses the word with some room: with a baseline of 440 it spans 432 to 462 in height, and 45
  // to 120 across for text that starts at 50. The test later expects the laid-out word to lie
  // within the laid-out link.
  QPDFObjectHandle link = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Border [0 0 0] /Rect [45 " + std::to_string(top - 8) +
      " 120 " + std::to_string(top + 22) + "] >>"));
  link.replaceKey("/Dest", target());
  QPDFObjectHandle uri = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [45 20 120 40] /A << /S /URI /URI "
      "(https://example.org/) >> >>"));
  // The test takes the first link for the one to the chapter and the second for the web address,
  // so this order matters.
  first.replaceKey("/Annots", QPDFObjectHandle::newArray({link, uri}));

  // The /BBox of 150 by 24 has the size of the field's /Rect, 50 to 200 by 100 to 124, so the
  // appearance is drawn at its own size.
  QPDFObjectHandle look = pdf.newStream("/Tx BMC BT /F1 12 Tf 2 6 Td (Quillet) Tj ET EMC");
  look.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  look.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  look.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 150 24]"));
  look.getDict().replaceKey("/Resources", FontResources(font));
  // Field and widget are one dictionary. The same object goes into page 2's /Annots and the form's
  // /Fields, and the test checks that the two still meet in one object after layout. /F 4 marks
  // the widget as printable.
  QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Quillet) /F 4 "
      "/DA (/F1 12 Tf 0 g) /Rect [50 100 200 124] >>"));
  field.replaceKey("/AP", QPDFObjectHandle::newDictionary());
  field.getKey("/AP").replaceKey("/N", look);
  field.replaceKey("/P", second);
  second.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));

  QPDFObjectHandle root = pdf.getRoot();
  QPDFObjectHandle form = QPDFObjectHandle::parse("<< /DA (/F1 12 Tf 0 g) >>");
  form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
  form.replaceKey("/DR", FontResources(font));
  root.replaceKey("/AcroForm", pdf.makeIndirectObject(form));

  QPDFObjectHandle outlines = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Count 2 >>"));
  QPDFObjectHandle one = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (One) >>"));
  QPDFObjectHandle two = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Two) >>"));
  // The first entry uses /Fit, which has no coordinates, and the second /XYZ, so the layout meets
  // both kinds of destination.
  one.replaceKey("/Dest", QPDFObjectHandle::newArray({first, QPDFObjectHandle::newName("/Fit")}));
  two.replaceKey("/Dest", target());
  // Outline entries form a doubly linked list under their parent. /Parent, /Next, /Prev, /First,
  // /Last and the /Count above have to agree, or a reader may lose entries.
  for (QPDFObjectHandle item : {one, two})
    item.replaceKey("/Parent", outlines);
  one.replaceKey("/Next", two);
  two.replaceKey("/Prev", one);
  outlines.replaceKey("/First", one);
  outlines.replaceKey("/Last", two);
  root.replaceKey("/Outlines", outlines);

  QPDFObjectHandle names = QPDFObjectHandle::newDictionary();
  names.replaceKey("/Dests", pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
  // The name tree is a single node with its key and value side by side. Further keys would have to
  // be added in sorted order, because lookups in a name tree rely on it.
  names.getKey("/Dests").replaceKey(
      "/Names", QPDFObjectHandle::newArray({QPDFObjectHandle::newString("chapter"), target()}));
  root.replaceKey("/Names", names);
  // One range starting at page index 0 in lowercase roman style, so the pages are labelled i and
  // ii.
  root.replaceKey("/PageLabels", QPDFObjectHandle::parse("<< /Nums [0 << /S /r >>] >>"));
  root.replaceKey("/Lang", QPDFObjectHandle::newString("en-GB"));
  QPDFObjectHandle xmp = pdf.newStream(kXmp);
  xmp.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
  xmp.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
  root.replaceKey("/Metadata", xmp);

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  // The file identifier is derived from the content instead of the time, so the same arguments
  // give the same bytes. The output target and this setting must be chosen before write, and the
  // buffer is fetched after it.
  writer.setDeterministicID(true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  // The size is passed explicitly because a PDF may hold zero bytes, at which a plain C string
  // would end.
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

// One layout to try and what it should give. The sheet count also decides which sheet page 2 is
// looked for on and whether page labels are expected.
struct StructureCase {
  const char* name;
  double width, height;  // of each source page
  int rotate;
  LayoutSettings settings;
  int sheets;
  bool landscape;  // every sheet's orientation
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const StructureCase& c, std::ostream* os) {
  *os << c.name;
}

// Sizes are in tenths of a millimetre, 2100 by 2970 for 210 by 297 mm. As the cases below use it,
// orientation 0 lets the sheet follow the shown page, 1 holds it upright and 2 holds it in
// landscape.
LayoutSettings A4(std::int32_t orientation = 0) {
  LayoutSettings s;
  s.paperCode = 256;
  s.paperWidth = 2100;
  s.paperHeight = 2970;
  s.orientation = orientation;
  return s;
}

// Copies the paper already set in the argument, so the paper must be filled in first, as in
// Fit(A4()). The orientation passes through untouched.
LayoutSettings Fit(LayoutSettings s) {
  s.scaleOption = 1;
  s.fitPaperCode = s.paperCode;
  s.fitPaperWidth = s.paperWidth;
  s.fitPaperHeight = s.paperHeight;
  return s;
}

LayoutSettings Margins(LayoutSettings s) {
  s.marginHorizontal = 200;
  s.marginVertical = 300;
  return s;
}

// Four cells to a sheet, so both source pages land on one sheet and the cases with this grid
// expect a count of 1.
LayoutSettings Grid2x2(LayoutSettings s) {
  s.scaleOption = 3;
  s.rows = s.columns = 2;
  return s;
}

// A word's box on its page, in PDF points (y upwards).
Rect WordRect(const WordBox& w) {
  // The word boxes measure y downwards from the top of the page, so yMax becomes the lower edge.
  // On a page 800 high, a word from yMin 40 to yMax 60 spans 740 to 760 here.
  return {w.xMin, w.pageHeight - w.yMax, w.xMax, w.pageHeight - w.yMin};
}

// Gives the first match or null. The pointer leads into the caller's vector, which must outlive it
// and stay unchanged.
const WordBox* FindWord(const std::vector<WordBox>& words, const std::string& text) {
  const auto found =
      std::find_if(words.begin(), words.end(), [&](const WordBox& w) { return w.word == text; });
  return found == words.end() ? nullptr : &*found;
}

// Every page's media box as `pdfinfo -box` gives it.
std::vector<Rect> MediaBoxes(const std::string& path) {
  // With a page range given, pdfinfo writes a "Page N MediaBox:" line for each page, which the
  // pattern below needs. The exit status is not looked at here; a failed run without such lines
  // gives an empty list, which the caller's size check catches.
  const auto run = RunChild("/usr/bin/pdfinfo", {"-box", "-f", "1", "-l", "99", path});
  std::vector<Rect> boxes;
  const std::regex line("Page +[0-9]+ MediaBox: +([-0-9.]+) +([-0-9.]+) +([-0-9.]+) +([-0-9.]+)");
  for (std::sregex_iterator m(run.out.begin(), run.out.end(), line), end; m != end; ++m) {
    boxes.push_back(
        {std::stod((*m)[1]), std::stod((*m)[2]), std::stod((*m)[3]), std::stod((*m)[4])});
  }
  return boxes;
}

// The sheet (from 1) that each outline entry leads to, in order, as `qpdf --json` gives them.
std::vector<int> OutlineSheets(const std::string& path) {
  const auto run = RunChild("/usr/bin/qpdf", {"--json", "--json-key=outlines", path});
  std::vector<int> sheets;
  // An entry without a page position has no number to match and is left out. The list then comes
  // out shorter, and the comparison in the test fails.
  const std::regex entry("\"destpageposfrom1\": ([0-9]+)");
  for (std::sregex_iterator m(run.out.begin(), run.out.end(), entry), end; m != end; ++m)
    sheets.push_back(std::stoi((*m)[1]));
  return sheets;
}

class CarriedStructureTest : public testing::TestWithParam<StructureCase> {};

// The source is laid out once; the sheets and words are then read with outside tools and the
// objects with libqpdf. Where the word "Chapter" landed is the yardstick for the destinations, so
// no expected coordinates are written down for each layout.
TEST_P(CarriedStructureTest, LinksOutlinesNamesFieldsAndOrientationSurvive) {
  const StructureCase& c = GetParam();
  const std::string source = MakeSource(c.width, c.height, c.rotate);
  LayoutResult result;
  std::string error;
  ASSERT_TRUE(LayOutPdf(source, c.settings, result, error)) << error;
  ASSERT_FALSE(result.unchanged);
  ASSERT_EQ(result.pages, c.sheets);
  TempDir dir;
  const std::string sourcePath = dir.Write("source.pdf", source);
  const std::string path = dir.Write("out.pdf", result.pdf);
  EXPECT_EQ(RunChild("/usr/bin/qpdf", {"--check", path}).exitStatus, 0);

  // Each sheet in the orientation of its pages.
  const std::vector<Rect> boxes = MediaBoxes(path);
  ASSERT_EQ(boxes.size(), static_cast<std::size_t>(c.sheets));
  // Compares the sides of the media box itself, so an upright box that is merely turned by /Rotate
  // would not count as landscape.
  for (const Rect& box : boxes)
    EXPECT_EQ(box.urx - box.llx > box.ury - box.lly, c.landscape) << box;

  // The words, and how much the layout scaled them.
  const std::vector<WordBox> words = quillet_test::ReadWordBoxes(path);
  const WordBox* follow = FindWord(words, "Follow");
  const WordBox* chapter = FindWord(words, "Chapter");
  const std::vector<WordBox> wordsBefore = quillet_test::ReadWordBoxes(sourcePath);
  const WordBox* chapterBefore = FindWord(wordsBefore, "Chapter");
  ASSERT_TRUE(follow && chapter && chapterBefore);
  // On a single sheet both pages share index 0, so the checks for page 1 and page 2 look at the
  // same sheet.
  const int firstSheet = 0, secondSheet = c.sheets == 1 ? 0 : 1;
  EXPECT_EQ(follow->page, firstSheet + 1);
  EXPECT_EQ(chapter->page, secondSheet + 1);
  // The longer side is the length of the word even when the layout turns it by a quarter. A box of
  // 70 by 20 that comes out as 30 by 105 gives 1.5, where width against width would give 0.43.
  const double scale = std::max(chapter->xMax - chapter->xMin, chapter->yMax - chapter->yMin) /
                       std::max(chapterBefore->xMax - chapterBefore->xMin,
                                chapterBefore->yMax - chapterBefore->yMin);

  QPDF out;
  // QPDF reads from this memory without copying it, so result must stay alive and unchanged as
  // long as out is used.
  out.processMemoryFile("out", result.pdf.data(), result.pdf.size());
  std::vector<QPDFPageObjectHelper> sheets = QPDFPageDocumentHelper(out).getAllPages();
  const QPDFObjGen first = sheets[firstSheet].getObjectHandle().getObjGen();
  const QPDFObjGen second = sheets[secondSheet].getObjectHandle().getObjGen();
  // A destination names the sheet of page 2, at the place above its word.
  const auto expectLeadsToChapter = [&](QPDFObjectHandle dest, const std::string& what) {
    // An /XYZ destination has five items: page, type, left, top and zoom. A failed ASSERT leaves
    // just this lambda, which must return void for that, and the test goes on after the call.
    ASSERT_TRUE(dest.isArray() && dest.getArrayNItems() == 5) << what << dest.unparse();
    EXPECT_EQ(dest.getArrayItem(0).getObjGen(), second) << what;
    EXPECT_EQ(dest.getArrayItem(1).getName(), "/XYZ") << what;
    const double x = dest.getArrayItem(2).getNumericValue();
    const double y = dest.getArrayItem(3).getNumericValue();
    // In the source the point lies 30 points above the baseline, hence closer than that to the
    // word's box. The bound grows with the layout, to 47 points at a scale of 1.5, and 2 points
    // cover rounding. Distance works in all directions, so it also holds for turned pages.
    EXPECT_LT(Distance(x, y, WordRect(*chapter)), 30 * scale + 2)
        << what << " at " << x << " " << y << ", word at " << WordRect(*chapter);
  };

  // The links of page 1: over their word, inside the sheet, to the same places.
  QPDFObjectHandle annots = sheets[firstSheet].getObjectHandle().getKey("/Annots");
  std::vector<QPDFObjectHandle> links;
  for (QPDFObjectHandle annot : annots.getArrayAsVector()) {
    // On a shared sheet /Annots also holds page 2's widget, so links are picked out by subtype
    // before they are counted.
    if (annot.getKey("/Subtype").isNameAndEquals("/Link"))
      links.push_back(annot);
  }
  ASSERT_EQ(links.size(), 2u);
  for (QPDFObjectHandle link : links)
    EXPECT_TRUE(Inside(ToRect(link.getKey("/Rect")), boxes[firstSheet])) << link.unparse();
  // Here the word is the inner rectangle: the link has to cover its text, with one point of slack
  // for the text tool's box.
  EXPECT_TRUE(Inside(WordRect(*follow), ToRect(links[0].getKey("/Rect")), 1))
      << WordRect(*follow) << " not under " << ToRect(links[0].getKey("/Rect"));
  expectLeadsToChapter(links[0].getKey("/Dest"), "link");
  EXPECT_EQ(links[1].getKey("/A").getKey("/URI").getStringValue(), "https://example.org/");

  // The outline, as qpdf reads it, and the named destination.
  EXPECT_EQ(OutlineSheets(path), (std::vector<int>{firstSheet + 1, secondSheet + 1}));
  QPDFObjectHandle named;
  QPDFNameTreeObjectHelper dests(out.getRoot().getKey("/Names").getKey("/Dests"), out);
  ASSERT_TRUE(dests.findObject("chapter", named));
  expectLeadsToChapter(named, "named destination");
  EXPECT_EQ(first, sheets[firstSheet].getObjectHandle().getObjGen());

  // The field, its widget on the sheet of page 2 and inside it.
  QPDFObjectHandle fields = out.getRoot().getKey("/AcroForm").getKey("/Fields");
  // Exactly one field, so a layout that registered the widget twice would fail here.
  ASSERT_TRUE(fields.isArray() && fields.getArrayNItems() == 1);
  QPDFObjectHandle field = fields.getArrayItem(0);
  EXPECT_EQ(field.getKey("/T").getUTF8Value(), "name");
  EXPECT_EQ(field.getKey("/V").getUTF8Value(), "Quillet");
  // /P has to name the new sheet, since the source page it used to point at is not a page of the
  // output.
  EXPECT_EQ(field.getKey("/P").getObjGen(), second);
  EXPECT_TRUE(Inside(ToRect(field.getKey("/Rect")), boxes[secondSheet]));
  QPDFObjectHandle secondAnnots = sheets[secondSheet].getObjectHandle().getKey("/Annots");
  const std::vector<QPDFObjectHandle> onSecond = secondAnnots.getArrayAsVector();
  // Compares object numbers, not contents, so a separate copy of the widget on the sheet would not
  // pass.
  EXPECT_TRUE(std::any_of(onSecond.begin(), onSecond.end(),
                          [&](QPDFObjectHandle a) { return a.getObjGen() == field.getObjGen(); }));

  // Page labels only while pages keep their order one to one; XMP and language always.
  QPDFPageLabelDocumentHelper labels(out);
  EXPECT_EQ(labels.hasPageLabels(), c.sheets == 2);
  if (c.sheets == 2) {
    // Page indexes start at 0, so this reads the label of the second sheet, which the single
    // source range also covers.
    EXPECT_EQ(labels.getLabelForPage(1).getKey("/S").getName(), "/r");
  }
  QPDFObjectHandle xmp = out.getRoot().getKey("/Metadata");
  ASSERT_TRUE(xmp.isStream());
  EXPECT_NE(xmp.getStreamData()->getSize(), 0u);
  EXPECT_EQ(out.getRoot().getKey("/Lang").getUTF8Value(), "en-GB");
}

// The landscape flag follows the page as shown: 400 by 500 turned by 90 is wider than high, and
// 500 by 400 turned by 270 is upright. In the last two cases the fixed orientation wins over the
// page's shape. Names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CarriedStructureTest,
    testing::Values(StructureCase{"UprightAsGiven", 400, 500, 0, A4(), 2, false},
                    StructureCase{"UprightFit", 400, 500, 0, Fit(A4()), 2, false},
                    StructureCase{"UprightMargins", 400, 500, 0, Margins(A4()), 2, false},
                    StructureCase{"UprightGrid2x2", 400, 500, 0, Grid2x2(A4()), 1, false},
                    StructureCase{"UprightTurnedByRotate", 400, 500, 90, A4(), 2, true},
                    StructureCase{"LandscapeAsGiven", 500, 400, 0, A4(), 2, true},
                    StructureCase{"LandscapeFit", 500, 400, 0, Fit(A4()), 2, true},
                    StructureCase{"LandscapeMargins", 500, 400, 0, Margins(A4()), 2, true},
                    StructureCase{"LandscapeGrid2x2", 500, 400, 0, Grid2x2(A4()), 1, true},
                    StructureCase{"LandscapeTurnedByRotate", 500, 400, 270, Fit(A4()), 2, false},
                    StructureCase{"LandscapeOnFixedPortrait", 500, 400, 0, Fit(A4(1)), 2, false},
                    StructureCase{"UprightOnFixedLandscape", 400, 500, 0, Margins(A4(2)), 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

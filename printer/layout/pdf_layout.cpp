#include "layout/pdf_layout.h"

#include <fcntl.h>
#include <qpdf/Constants.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/posix/unique_fd.h"
#include "layout/carried_structure.h"
#include "layout/deflate_in_pieces.h"
#include "layout/document_budget.h"
#include "layout/page_form.h"
#include "layout/pass_through_check.h"
#include "layout/pread_input_source.h"
#include "layout/sheet_geometry.h"

namespace quillet_printer {
namespace {

constexpr double kPointsPerTenthMm = POINTS_PER_TENTH_MM;
constexpr std::int32_t kLetterWidthTenths = 2159;
constexpr std::int32_t kLetterHeightTenths = 2794;
// Readers accept the header anywhere in the first kilobyte.
constexpr std::size_t kHeaderWindow = 1024;
constexpr long long kLargeRawStreamBytes = LARGE_RAW_STREAM_BYTES;
// zlib's fastest level: a page-sized picture compresses in about half the time its raw bytes
// take to write, and to a few tens of kilobytes.
constexpr int kFlateLevel = 1;
// How many raw bytes the pictures and contents of a document written as it is may have for all
// of them to be compressed on every processor before the writer copies them: the compressed
// copies stay in memory until then. Beyond, the writer compresses each as it writes it.
constexpr long long kPieceDeflateBudget = 64LL << 20;
// How far a page's side may be from the sheet's and still count as the sheet: far below what
// can be seen, above the rounding of a size written with one or two decimals.
constexpr double kSameSizeTolerance = 0.1;  // points
using Size = SheetSize;

// An axis-aligned rectangle in points, always with ll <= ur.
struct Box {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  double Width() const { return urx - llx; }
  double Height() const { return ury - lly; }
};

// Formats a number for a PDF: fixed notation, no exponent, no locale, trailing zeros trimmed.
std::string Num(double value) {
  if (!std::isfinite(value) || std::abs(value) < 5e-7) {
    return "0";
  }
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed, 6);
  if (ec != std::errc()) {
    return "0";
  }
  std::string text(buffer.data(), end);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') {
      text.pop_back();
    }
    if (text.back() == '.') {
      text.pop_back();
    }
  }
  return text == "-0" ? "0" : text;
}

// The part of a sheet of `sheet` inside the margins, centred on it.
Box PrintableArea(Size sheet, const LayoutSettings& settings) {
  const double mx = MarginPoints(settings.marginHorizontal, sheet.width);
  const double my = MarginPoints(settings.marginVertical, sheet.height);
  return Box{mx, my, sheet.width - mx, sheet.height - my};
}

// Reads a PDF rectangle, normalised; nothing when it is not four finite numbers.
std::optional<Box> ReadBox(QPDFObjectHandle object) {
  if (!object.isRectangle()) {
    return std::nullopt;
  }
  const QPDFObjectHandle::Rectangle r = object.getArrayAsRectangle();
  if (!std::isfinite(r.llx) || !std::isfinite(r.lly) || !std::isfinite(r.urx) ||
      !std::isfinite(r.ury)) {
    return std::nullopt;
  }
  return Box{std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx),
             std::max(r.lly, r.ury)};
}

// Whether a box has an area a page can show.
bool Usable(const Box& box) {
  return box.Width() > 0 && box.Height() > 0;
}

// The region of a page that a viewer shows: its crop box clipped to its media box.
Box VisibleBox(QPDFPageObjectHelper& page) {
  const std::optional<Box> media = ReadBox(page.getMediaBox());
  if (!media || !Usable(*media)) {
    return Box{0, 0, kLetterWidthTenths * kPointsPerTenthMm,
               kLetterHeightTenths * kPointsPerTenthMm};
  }
  const std::optional<Box> crop = ReadBox(page.getCropBox());
  if (!crop) {
    return *media;
  }
  const Box both{std::max(media->llx, crop->llx), std::max(media->lly, crop->lly),
                 std::min(media->urx, crop->urx), std::min(media->ury, crop->ury)};
  return Usable(both) ? both : *media;
}

// The page's clockwise display rotation: 0, 90, 180 or 270.
int PageRotation(QPDFPageObjectHelper& page) {
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (!rotate.isNumber()) {
    return 0;
  }
  const double degrees = rotate.getNumericValue();
  if (!std::isfinite(degrees) || std::fmod(degrees, 90.0) != 0) {
    return 0;
  }
  const double turned = std::fmod(degrees, 360.0);
  return static_cast<int>(turned < 0 ? turned + 360 : turned);
}

// The page's /UserUnit (points per unit), 1 when absent or unusable.
double UserUnit(QPDFPageObjectHelper& page) {
  QPDFObjectHandle unit = page.getAttribute("/UserUnit", false);
  if (!unit.isNumber()) {
    return 1;
  }
  const double value = unit.getNumericValue();
  return std::isfinite(value) && value > 0 ? value : 1;
}

// The form's /Matrix: the page's units as points, turned the way a viewer shows the page.
QPDFMatrix ViewMatrix(int rotation, double unit) {
  switch (rotation) {
    case 90:
      return QPDFMatrix(0, -unit, unit, 0, 0, 0);
    case 180:
      return QPDFMatrix(-unit, 0, 0, -unit, 0, 0);
    case 270:
      return QPDFMatrix(0, unit, -unit, 0, 0, 0);
    default:
      return QPDFMatrix(unit, 0, 0, unit, 0, 0);
  }
}

// One source page made into a form XObject of the output document.
struct PlacedPage {
  QPDFObjectHandle form;  // owned by the source document
  Box shown;              // the form's box after its /Matrix, in points
  QPDFMatrix view;        // the form's /Matrix
};

// Turns every source page into a form XObject of the source document itself, so that no object
// is copied (a copy between documents follows references recursively) and no content decoded
// that need not be.
std::vector<PlacedPage> MakeForms(std::vector<QPDFPageObjectHelper>& pages, DecodedBytes& budget) {
  std::vector<PlacedPage> placed;
  placed.reserve(pages.size());
  for (QPDFPageObjectHelper& page : pages) {
    const Box visible = VisibleBox(page);
    const QPDFMatrix matrix = ViewMatrix(PageRotation(page), UserUnit(page));
    // Transformations are set here rather than by qpdf so that any multiple of 90 degrees and
    // the crop box (not the trim box) are honoured.
    QPDFObjectHandle form = PageForm(page, budget);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                 visible.llx, visible.lly, visible.urx, visible.ury)));
    dict.replaceKey("/Matrix", QPDFObjectHandle::newArray(matrix));
    const QPDFObjectHandle::Rectangle shown = matrix.transformRectangle(
        QPDFObjectHandle::Rectangle(visible.llx, visible.lly, visible.urx, visible.ury));
    // The sheets share every object the forms share (fonts, images).
    placed.push_back({form, Box{shown.llx, shown.lly, shown.urx, shown.ury}, matrix});
  }
  return placed;
}

// The matrix that draws `page` at `scale`, centred in `area`.
QPDFMatrix CentredIn(const PlacedPage& page, const Box& area, double scale) {
  const double cx = (area.llx + area.urx) / 2;
  const double cy = (area.lly + area.ury) / 2;
  return QPDFMatrix(scale, 0, 0, scale, cx - scale * (page.shown.llx + page.shown.urx) / 2,
                    cy - scale * (page.shown.lly + page.shown.ury) / 2);
}

// Content that draws the form `name` through `cm`, clipped to `area`.
std::string PlaceContent(const std::string& name, const Box& area, const QPDFMatrix& cm) {
  return "q\n" + Num(area.llx) + " " + Num(area.lly) + " " + Num(area.Width()) + " " +
         Num(area.Height()) + " re W n\n" + Num(cm.a) + " 0 0 " + Num(cm.d) + " " + Num(cm.e) +
         " " + Num(cm.f) + " cm\n" + name + " Do\nQ\n";
}

// The scale at which `page` just fits `room`, keeping its aspect ratio.
double FitScale(const PlacedPage& page, double roomWidth, double roomHeight) {
  return std::min(roomWidth / page.shown.Width(), roomHeight / page.shown.Height());
}

// A sheet and the room the settings give pages on it.
struct Frame {
  Size sheet;
  Box printable;
  Box fitArea;  // scale option 1: the fit paper's printable area
  std::int64_t rows = 1, columns = 1;
  double CellWidth() const { return printable.Width() / static_cast<double>(columns); }
  double CellHeight() const { return printable.Height() / static_cast<double>(rows); }
};

// The settings' sheet, or with `turned` the same sheet turned a quarter (its sides swapped, and
// the fit paper's with them).
Frame MakeFrame(const LayoutSettings& settings, bool turned) {
  Frame frame;
  frame.sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                          settings.orientation);
  Size fit = PaperSize(settings.fitPaperCode, settings.fitPaperWidth, settings.fitPaperHeight,
                       settings.orientation);
  if (turned) {
    std::swap(frame.sheet.width, frame.sheet.height);
    std::swap(fit.width, fit.height);
  }
  frame.printable = PrintableArea(frame.sheet, settings);
  frame.fitArea = PrintableArea(fit, settings);
  if (settings.scaleOption == 3) {
    frame.rows = std::max<std::int32_t>(settings.rows, 1);
    frame.columns = std::max<std::int32_t>(settings.columns, 1);
  }
  return frame;
}

// Whether the host fixed the sheet's orientation; otherwise each sheet takes the one that suits
// the pages it holds.
bool OrientationFixed(const LayoutSettings& settings) {
  return settings.orientation == 1 || settings.orientation == 2;
}

// The frame for a sheet whose first page is `page`: the settings' one, or, when the orientation
// is left open, the one whose sheet has the page's orientation (a landscape page or a 16:9 slide
// goes on a landscape sheet, a portrait page on a portrait one; a square page on the sheet as
// the paper gives it).
const Frame& FrameFor(const PlacedPage& page, const Frame& given, const Frame& turned,
                      const LayoutSettings& settings) {
  if (OrientationFixed(settings))
    return given;
  const bool pageLandscape = page.shown.Width() > page.shown.Height();
  const bool pagePortrait = page.shown.Width() < page.shown.Height();
  const bool sheetLandscape = given.sheet.width > given.sheet.height;
  const bool sheetPortrait = given.sheet.width < given.sheet.height;
  return (pageLandscape && sheetPortrait) || (pagePortrait && sheetLandscape) ? turned : given;
}

// One sheet of the layout: its size, what it draws, and the pages it holds in reading order.
struct SheetPlan {
  Size size;
  std::string content;
  QPDFObjectHandle xobjects;
  std::vector<std::size_t> pages;
};

// Where each page goes, and the sheets that hold them.
struct Plan {
  std::vector<SheetPlan> sheets;
  std::vector<PagePlacement> placements;  // one per source page; `sheet` set once it exists
  std::vector<std::size_t> sheetOf;       // the index of each page's sheet
};

// Plans the sheets of the layout: which page goes on which sheet, and where.
Plan PlanSheets(const std::vector<PlacedPage>& pages, const LayoutSettings& settings) {
  const Frame given = MakeFrame(settings, false);
  const Frame turned = MakeFrame(settings, true);
  const auto perSheet = static_cast<std::size_t>(given.rows * given.columns);

  Plan plan;
  plan.placements.resize(pages.size());
  plan.sheetOf.resize(pages.size());
  for (std::size_t first = 0; first < pages.size(); first += perSheet) {
    const Frame& frame = FrameFor(pages[first], given, turned, settings);
    SheetPlan sheet{frame.sheet, std::string(), QPDFObjectHandle::newDictionary(), {}};
    for (std::size_t k = 0; k < perSheet && first + k < pages.size(); ++k) {
      const PlacedPage& page = pages[first + k];
      const std::string name = "/Fx" + std::to_string(k);
      Box area = frame.printable;
      double scale = 1;
      switch (settings.scaleOption) {
        case 1:
          scale = FitScale(page, frame.fitArea.Width(), frame.fitArea.Height());
          break;
        case 2:
          scale = settings.scalePercentage > 0 ? settings.scalePercentage / 100.0 : 1;
          break;
        case 3: {
          const auto row = static_cast<std::int64_t>(k) / frame.columns;
          const auto column = static_cast<std::int64_t>(k) % frame.columns;
          area.llx = frame.printable.llx + static_cast<double>(column) * frame.CellWidth();
          area.urx = area.llx + frame.CellWidth();
          area.ury = frame.printable.ury - static_cast<double>(row) * frame.CellHeight();
          area.lly = area.ury - frame.CellHeight();
          scale = FitScale(page, frame.CellWidth(), frame.CellHeight());
          break;
        }
        default:
          // A page that already fits stays at 100 %; a larger one is shrunk rather than cut.
          scale = std::min(1.0, FitScale(page, frame.printable.Width(), frame.printable.Height()));
          break;
      }
      const QPDFMatrix cm = CentredIn(page, area, scale);
      sheet.content += PlaceContent(name, area, cm);
      sheet.xobjects.replaceKey(name, page.form);
      sheet.pages.push_back(first + k);
      // From the page's own space: its view first, then its place on the sheet.
      QPDFMatrix matrix = cm;
      matrix.concat(page.view);
      plan.placements[first + k] =
          PagePlacement{QPDFObjectHandle::newNull(), matrix,
                        QPDFObjectHandle::Rectangle(area.llx, area.lly, area.urx, area.ury)};
      plan.sheetOf[first + k] = plan.sheets.size();
    }
    plan.sheets.push_back(std::move(sheet));
  }
  return plan;
}

// Empties a page object and makes it the sheet `plan` describes, over `annotations`. A page
// object that stays in the document keeps every reference to it (outlines, links, the structure
// tree) pointing at the sheet that now holds the page; `keepStructure` keeps its marks' entry.
void MakeIntoSheet(QPDF& document, QPDFObjectHandle page, const SheetPlan& plan,
                   const std::vector<QPDFObjectHandle>& annotations, bool keepStructure) {
  QPDFObjectHandle structParents = page.getKey("/StructParents");
  QPDFObjectHandle tabs = page.getKey("/Tabs");
  for (const std::string& key : page.getKeys())
    page.removeKey(key);
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey(
      "/MediaBox",
      QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                  QPDFObjectHandle::newReal(Num(plan.size.width)),
                                  QPDFObjectHandle::newReal(Num(plan.size.height))}));
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", plan.xobjects);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", document.newStream(plan.content));
  if (!annotations.empty())
    page.replaceKey("/Annots", QPDFObjectHandle::newArray(annotations));
  if (keepStructure && structParents.isInteger())
    page.replaceKey("/StructParents", structParents);
  if (!tabs.isNull())
    page.replaceKey("/Tabs", tabs);
}

// Builds the planned sheets out of the source's page objects (each sheet's first page becomes
// it; the others are emptied), with the pages' annotations moved onto them and every
// destination pointing at the sheet and place of its page.
std::vector<QPDFObjectHandle> MakeSheets(QPDF& document, std::vector<QPDFPageObjectHelper>& pages,
                                         Plan& plan, bool oneToOne) {
  std::vector<QPDFObjectHandle> sheets;
  for (const SheetPlan& sheet : plan.sheets)
    sheets.push_back(pages[sheet.pages.front()].getObjectHandle());
  std::map<QPDFObjGen, PagePlacement> byPage;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    plan.placements[i].sheet = sheets[plan.sheetOf[i]];
    byPage.emplace(pages[i].getObjectHandle().getObjGen(), plan.placements[i]);
  }

  std::set<QPDFObjGen> taken;
  std::vector<QPDFObjectHandle> moved;
  for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
    std::vector<QPDFObjectHandle> annotations;
    for (std::size_t i : plan.sheets[s].pages)
      MoveAnnotations(pages[i].getObjectHandle().getKey("/Annots"), plan.placements[i], taken,
                      annotations);
    moved.insert(moved.end(), annotations.begin(), annotations.end());
    for (std::size_t i : plan.sheets[s].pages) {
      if (i != plan.sheets[s].pages.front()) {
        QPDFObjectHandle left = pages[i].getObjectHandle();
        for (const std::string& key : left.getKeys())
          left.removeKey(key);
      }
    }
    MakeIntoSheet(document, sheets[s], plan.sheets[s], annotations, oneToOne);
  }
  std::vector<QPDFObjectHandle> roots = DestinationRoots(document.getRoot());
  roots.insert(roots.end(), moved.begin(), moved.end());
  RemapDestinations(roots, byPage);
  return sheets;
}

// Makes `sheets` the pages of `document`, under a catalog of its own that keeps what the
// source's catalog says of the document as a whole (CarriedCatalog); the trailer keeps the
// document information. What only the source's pages and catalog reach is no longer written.
void ReplacePages(QPDF& document, const std::vector<QPDFObjectHandle>& sheets, bool oneToOne) {
  QPDFObjectHandle tree = document.makeIndirectObject(QPDFObjectHandle::newDictionary());
  tree.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
  tree.replaceKey("/Kids", QPDFObjectHandle::newArray(sheets));
  tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(sheets.size())));
  for (QPDFObjectHandle sheet : sheets)
    sheet.replaceKey("/Parent", tree);
  QPDFObjectHandle catalog = CarriedCatalog(document.getRoot(), tree, oneToOne);
  QPDFObjectHandle trailer = document.getTrailer();
  for (const std::string& key : trailer.getKeys()) {
    if (key != "/Info" && key != "/Size" && key != "/ID" && key != "/Encrypt")
      trailer.removeKey(key);
  }
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (!info.isNull() && !info.isDictionary())
    trailer.removeKey("/Info");
  trailer.replaceKey("/Root", document.makeIndirectObject(catalog));
  document.updateAllPagesCache();
}

// Makes the appearances of form fields that ask for them, so that a field shows its value on
// the sheet as it did on the page.
void GenerateAppearances(QPDF& source) {
  try {
    QPDFAcroFormDocumentHelper(source).generateAppearancesIfNeeded();
  } catch (const std::exception&) {
    // A damaged form only costs the fields' appearances: the pages themselves still print.
  }
}

// A logger that keeps qpdf's messages off the process's standard streams.
std::shared_ptr<QPDFLogger> SilentLogger() {
  auto logger = QPDFLogger::create();
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  return logger;
}

// Whether `input` starts like a PDF file.
bool HasPdfHeader(std::string_view input) {
  return input.substr(0, kHeaderWindow).find("%PDF-") != std::string_view::npos;
}

// Whether the settings put every page that already is the sheet onto it at 100 %, in place.
bool SettingsKeepSheetSizedPages(const LayoutSettings& settings) {
  const bool oneToOne = settings.scaleOption == 0 ||
                        (settings.scaleOption == 2 &&
                         (settings.scalePercentage <= 0 || settings.scalePercentage == 100)) ||
                        (settings.scaleOption == 3 && settings.rows <= 1 && settings.columns <= 1);
  return oneToOne && settings.marginHorizontal <= 0 && settings.marginVertical <= 0;
}

// Whether a laid-out copy of the page would show the same as the page itself: it is the sheet
// (from the origin, within the tolerance), not turned or scaled, with nothing that a printer
// leaves out (annotations, actions) and nothing cut off by a crop box.
bool PageIsTheSheet(QPDFPageObjectHelper& page, Size sheet) {
  const std::optional<Box> media = ReadBox(page.getMediaBox());
  if (!media || std::abs(media->llx) > kSameSizeTolerance ||
      std::abs(media->lly) > kSameSizeTolerance ||
      std::abs(media->Width() - sheet.width) > kSameSizeTolerance ||
      std::abs(media->Height() - sheet.height) > kSameSizeTolerance) {
    return false;
  }
  const std::optional<Box> visible = ReadBox(page.getCropBox());
  if (visible && (std::abs(visible->llx - media->llx) > kSameSizeTolerance ||
                  std::abs(visible->lly - media->lly) > kSameSizeTolerance ||
                  std::abs(visible->urx - media->urx) > kSameSizeTolerance ||
                  std::abs(visible->ury - media->ury) > kSameSizeTolerance)) {
    return false;
  }
  QPDFObjectHandle dict = page.getObjectHandle();
  QPDFObjectHandle annotations = dict.getKey("/Annots");
  const bool annotated =
      !annotations.isNull() && !(annotations.isArray() && annotations.getArrayNItems() == 0);
  return PageRotation(page) == 0 && UserUnit(page) == 1 && !annotated && !dict.hasKey("/AA");
}

// Whether the document can go out byte for byte: the layout would change nothing a reader of
// the output could see, and the file needs no repair or decryption.
bool CanPassThrough(QPDF& source, std::vector<QPDFPageObjectHelper>& pages,
                    const LayoutSettings& settings) {
  if (!SettingsKeepSheetSizedPages(settings) || source.anyWarnings() || source.isEncrypted())
    return false;
  QPDFObjectHandle root = source.getRoot();
  for (const std::string& key : root.getKeys()) {
    if (std::find(PASSABLE_CATALOG_KEYS.begin(), PASSABLE_CATALOG_KEYS.end(), key) ==
        PASSABLE_CATALOG_KEYS.end()) {
      return false;
    }
  }
  // With the orientation left open, a page that is the sheet turned goes on a turned sheet.
  const Size sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                               settings.orientation);
  const Size turned{sheet.height, sheet.width};
  return std::all_of(pages.begin(), pages.end(), [&](QPDFPageObjectHelper& page) {
    return PageIsTheSheet(page, sheet) ||
           (!OrientationFixed(settings) && PageIsTheSheet(page, turned));
  });
}

// Whether a stream is stored without any filter and is large enough to be worth compressing.
bool IsLargeRawStream(QPDFObjectHandle stream) {
  if (!stream.isStream())
    return false;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  const bool raw = filter.isNull() || (filter.isArray() && filter.getArrayNItems() == 0);
  QPDFObjectHandle length = dict.getKey("/Length");
  return raw && length.isInteger() && length.getIntValue() > kLargeRawStreamBytes;
}

// The pictures and contents of the pages stored raw and large, each once (a picture may be
// drawn on several pages): a document holding any is smaller and written faster compressed
// than as it came.
std::vector<QPDFObjectHandle> LargeRawStreams(std::vector<QPDFPageObjectHelper>& pages) {
  std::vector<QPDFObjectHandle> streams;
  std::set<QPDFObjGen> seen;
  const auto take = [&](QPDFObjectHandle stream) {
    if (IsLargeRawStream(stream) && seen.insert(stream.getObjGen()).second)
      streams.push_back(stream);
  };
  for (QPDFPageObjectHelper& page : pages) {
    for (const auto& [name, image] : page.getImages())
      take(image);
    for (QPDFObjectHandle& content : page.getPageContents())
      take(content);
  }
  return streams;
}

// Whether any object of the file spans more than a large stream's bytes, from where it begins to
// where the next one (or the file) does: only then can one of its streams be large, and only then
// are the pages' resources read to find them (which costs as much as the rest of a pass-through).
// Objects in object streams are left out: no stream is ever in one.
bool MayHoldLargeStreams(QPDF& source, long long documentBytes) {
  std::vector<long long> starts;
  for (const auto& [object, entry] : source.getXRefTable()) {
    if (entry.getType() == 1)
      starts.push_back(entry.getOffset());
  }
  std::sort(starts.begin(), starts.end());
  starts.push_back(documentBytes);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - starts[i - 1] > kLargeRawStreamBytes)
      return true;
  }
  return false;
}

// Hands a stream's bytes, as they are read, to a PieceDeflater.
class DeflatingPipeline : public Pipeline {
 public:
  explicit DeflatingPipeline(PieceDeflater& deflater)
      : Pipeline("deflate in pieces", nullptr), deflater_(deflater) {}
  void write(unsigned char const* data, size_t len) override { deflater_.Add(data, len); }
  void finish() override {}

 private:
  PieceDeflater& deflater_;
};

// Compresses the pages' large raw streams in place, each on several processors at once (a page
// of picture takes milliseconds for one) as it is read, so that the writer copies them as they
// are. Within the memory budget only; a stream left raw is compressed by the writer.
void CompressLargeRawStreams(const std::vector<QPDFObjectHandle>& streams) {
  long long total = 0;
  for (QPDFObjectHandle stream : streams)
    total += stream.getDict().getKey("/Length").getIntValue();
  if (total > kPieceDeflateBudget)
    return;
  for (QPDFObjectHandle stream : streams) {
    std::string deflated;
    {
      PieceDeflater deflater(kFlateLevel);
      DeflatingPipeline pipeline(deflater);
      bool filtered = false;
      if (!stream.pipeStreamData(&pipeline, &filtered, 0, qpdf_dl_none, true) ||
          !deflater.Finish(deflated)) {
        continue;
      }
    }
    stream.replaceStreamData(deflated, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
  }
}

// Sends the writer's PDF to `output` as it is made, or, without one, into memory.
void WriteTo(QPDFWriter& writer, std::FILE* output) {
  if (output != nullptr)
    writer.setOutputFile("output", output, false);
  else
    writer.setOutputMemory();
}

// Takes the written PDF: from memory into `result.pdf`, or flushed out to `output`; false with
// the reason in `error` when `output` could not take it all.
bool TakeWritten(QPDFWriter& writer, std::FILE* output, LayoutResult& result, std::string& error) {
  if (output == nullptr) {
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    result.pdf.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    return true;
  }
  if (std::fflush(output) != 0 || std::ferror(output) != 0) {
    error = std::string("The PDF cannot be written: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Writes the document itself again, page for page as it is, with its large raw streams
// (`raw`) and any other raw ones compressed and the compressed ones copied as they are.
bool WriteCompressed(QPDF& source, const std::vector<QPDFObjectHandle>& raw, std::FILE* output,
                     LayoutResult& result, std::string& error) {
  try {
    CompressLargeRawStreams(raw);
    QPDFWriter writer(source);
    WriteTo(writer, output);
    writer.setDeterministicID(true);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(true);
    writer.write();
    if (!TakeWritten(writer, output, result, error))
      return false;
  } catch (const std::exception& e) {
    error = std::string("The PDF cannot be written: ") + e.what();
    return false;
  }
  return true;
}

// The file at `path` mapped into memory, read-only, for as long as it lives; empty when it
// cannot be.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const quillet_common::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_size <= 0)
      return;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                        fd.get(), 0);
    if (data == MAP_FAILED)
      return;
    data_ = static_cast<const char*>(data);
    size_ = static_cast<std::size_t>(info.st_size);
  }
  ~MappedFile() {
    if (data_ != nullptr)
      ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view Bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether the document surely goes out as it came, read from its bytes alone (see
// pass_through_check.h): the number of its pages, or nothing when libqpdf must decide.
std::optional<long long> PassesThroughUnread(std::string_view input, const std::string& path,
                                             const LayoutSettings& settings) {
  if (!SettingsKeepSheetSizedPages(settings))
    return std::nullopt;
  const Size sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                               settings.orientation);
  if (path.empty())
    return PagesPassingThrough(input, sheet, !OrientationFixed(settings), kSameSizeTolerance);
  const MappedFile file(path);
  return PagesPassingThrough(file.Bytes(), sheet, !OrientationFixed(settings), kSameSizeTolerance);
}

// The body of LayOutPdf, which may throw. An empty `input` with a `path` reads the file there
// (in small pieces as the writer needs them); with an `output` the PDF goes there as it is made.
bool LayOut(std::string_view input, const std::string& path, std::FILE* output,
            const LayoutSettings& settings, LayoutResult& result, std::string& error) {
  // Most documents that go out as they came are told so without libqpdf, whatever their length.
  if (const std::optional<long long> pages = PassesThroughUnread(input, path, settings)) {
    result.pages = static_cast<int>(*pages);
    result.unchanged = true;
    if (path.empty())
      result.pdf.assign(input);
    return true;
  }
  const std::shared_ptr<QPDFLogger> logger = SilentLogger();
  Pl_Flate::setCompressionLevel(kFlateLevel);
  QPDF source;
  source.setLogger(logger);
  source.setSuppressWarnings(true);
  std::vector<QPDFPageObjectHelper> pages;
  long long documentBytes = static_cast<long long>(input.size());
  try {
    if (path.empty()) {
      source.processMemoryFile("document", input.data(), input.size());
    } else {
      auto file = std::make_shared<PreadInputSource>(path);
      documentBytes = file->size();
      source.processInputSource(file);
    }
    // Before any object is read from an object stream, and before libqpdf reads the page tree.
    if (!ObjectStreamsWithinBudget(source, error) || !PageTreeWithinBudget(source, error))
      return false;
    pages = QPDFPageDocumentHelper(source).getAllPages();
  } catch (const std::exception& e) {
    error = std::string("The PDF cannot be read: ") + e.what();
    return false;
  }
  if (pages.empty()) {
    error = "The PDF has no pages.";
    return false;
  }
  if (CanPassThrough(source, pages, settings)) {
    result.pages = static_cast<int>(pages.size());
    const std::vector<QPDFObjectHandle> raw = MayHoldLargeStreams(source, documentBytes)
                                                  ? LargeRawStreams(pages)
                                                  : std::vector<QPDFObjectHandle>();
    if (!raw.empty())
      return WriteCompressed(source, raw, output, result, error);
    result.unchanged = true;
    if (path.empty())
      result.pdf.assign(input);
    return true;
  }
  if (!AppearancesWithinBudget(source, pages, error))
    return false;
  GenerateAppearances(source);

  try {
    // The sheets are made in the source document and written from it: its pages' forms read
    // their content from the file as the writer goes.
    DecodedBytes budget;
    const std::vector<PlacedPage> forms = MakeForms(pages, budget);
    Plan plan = PlanSheets(forms, settings);
    const bool oneToOne = plan.sheets.size() == pages.size();
    const std::vector<QPDFObjectHandle> sheets = MakeSheets(source, pages, plan, oneToOne);
    const std::string version = source.getPDFVersion();
    const int extension = source.getExtensionLevel();
    ReplacePages(source, sheets, oneToOne);

    QPDFWriter writer(source);
    WriteTo(writer, output);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setDeterministicID(true);
    writer.setPreserveEncryption(false);
    // Streams that are compressed already (images above all) are copied as they are, never
    // inflated and compressed again; only what was stored raw is compressed.
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setMinimumPDFVersion(version, extension);
    writer.write();
    if (!TakeWritten(writer, output, result, error))
      return false;
    result.pages = static_cast<int>(sheets.size());
  } catch (const BudgetExceeded& e) {
    error = e.what();
    return false;
  } catch (const std::exception& e) {
    error = std::string("The laid-out PDF cannot be written: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Checks the header, then lays out under a catch-all: nothing may escape to the caller.
// `input` is the whole file, or with a `path` its first bytes.
bool LayOutChecked(std::string_view input, const std::string& path, std::FILE* output,
                   const LayoutSettings& settings, LayoutResult& result, std::string& error) {
  result = LayoutResult{};
  error.clear();
  if (input.empty()) {
    error = "The document is empty.";
    return false;
  }
  if (!HasPdfHeader(input)) {
    error = "The document is not a PDF file: it has no \"%PDF-\" header.";
    return false;
  }
  bool done = false;
  try {
    done = LayOut(path.empty() ? input : std::string_view(), path, output, settings, result, error);
  } catch (const std::exception& e) {
    error = std::string("The PDF cannot be laid out: ") + e.what();
  } catch (...) {
    error = "The PDF cannot be laid out.";
  }
  if (!done) {
    result = LayoutResult{};
  }
  return done;
}

}  // namespace

bool LayOutPdf(std::string_view input, const LayoutSettings& settings, LayoutResult& result,
               std::string& error) {
  return LayOutChecked(input, std::string(), nullptr, settings, result, error);
}

namespace {

// The first bytes of the file at `path` (for the header check); false when it cannot be read.
bool ReadHead(const std::string& path, std::string& head, LayoutResult& result,
              std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    result = LayoutResult{};
    error = "The document " + path + " cannot be opened.";
    return false;
  }
  head.assign(kHeaderWindow, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  return true;
}

}  // namespace

bool LayOutPdfFile(const std::string& path, const LayoutSettings& settings, LayoutResult& result,
                   std::string& error) {
  std::string head;
  return ReadHead(path, head, result, error) &&
         LayOutChecked(head, path, nullptr, settings, result, error);
}

bool LayOutPdfFileTo(const std::string& path, const LayoutSettings& settings, std::FILE* output,
                     LayoutResult& result, std::string& error) {
  std::string head;
  return ReadHead(path, head, result, error) &&
         LayOutChecked(head, path, output, settings, result, error);
}

}  // namespace quillet_printer

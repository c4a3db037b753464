#include "layout/pdf_layout.h"

#include <qpdf/Constants.h>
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
#include <memory>
#include <optional>
#include <vector>

namespace quillet_printer {
namespace {

constexpr double kPointsPerTenthMm = 72.0 / 254.0;
constexpr std::int32_t kLetterWidthTenths = 2159;
constexpr std::int32_t kLetterHeightTenths = 2794;
constexpr std::int32_t kUserDefinedPaper = 256;
constexpr double kMinimumPrintable = 1.0;  // points
// Readers accept the header anywhere in the first kilobyte.
constexpr std::size_t kHeaderWindow = 1024;

struct Size {
  double width = 0;
  double height = 0;
};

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

// The sheet (or fit paper) in points: paper code and size, then the orientation.
Size PaperSize(std::int32_t code, std::int32_t width, std::int32_t height,
               std::int32_t orientation) {
  std::int32_t w = kLetterWidthTenths;
  std::int32_t h = kLetterHeightTenths;
  if (code == kUserDefinedPaper) {
    if (width > 0) {
      w = width;
    }
    if (height > 0) {
      h = height;
    }
  }
  Size size{w * kPointsPerTenthMm, h * kPointsPerTenthMm};
  if ((orientation == 1 && size.width > size.height) ||
      (orientation == 2 && size.width < size.height)) {
    std::swap(size.width, size.height);
  }
  return size;
}

// One margin in points, limited so that the side keeps at least 1 pt (or all of a smaller one).
double MarginPoints(std::int32_t tenths, double side) {
  const double wanted = std::max<std::int32_t>(tenths, 0) * kPointsPerTenthMm;
  const double keep = std::min(kMinimumPrintable, side);
  return std::min(wanted, (side - keep) / 2);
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
  QPDFObjectHandle form;  // owned by the output document
  Box shown;              // the form's box after its /Matrix, in points
};

// Turns every source page into a form XObject and copies it into `out`.
std::vector<PlacedPage> MakeForms(std::vector<QPDFPageObjectHelper>& pages, QPDF& out) {
  std::vector<PlacedPage> placed;
  placed.reserve(pages.size());
  for (QPDFPageObjectHelper& page : pages) {
    const Box visible = VisibleBox(page);
    const QPDFMatrix matrix = ViewMatrix(PageRotation(page), UserUnit(page));
    // Transformations are set here rather than by qpdf so that any multiple of 90 degrees and
    // the crop box (not the trim box) are honoured.
    QPDFObjectHandle form = page.getFormXObjectForPage(false);
    QPDFObjectHandle dict = form.getDict();
    dict.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                 visible.llx, visible.lly, visible.urx, visible.ury)));
    dict.replaceKey("/Matrix", QPDFObjectHandle::newArray(matrix));
    const QPDFObjectHandle::Rectangle shown = matrix.transformRectangle(
        QPDFObjectHandle::Rectangle(visible.llx, visible.lly, visible.urx, visible.ury));
    // The output keeps one copy of every object the forms share (fonts, images).
    placed.push_back(
        {out.copyForeignObject(form), Box{shown.llx, shown.lly, shown.urx, shown.ury}});
  }
  return placed;
}

// Content that draws `page` at `scale`, centred in `area` and clipped to it.
std::string PlaceContent(const PlacedPage& page, const std::string& name, const Box& area,
                         double scale) {
  const double cx = (area.llx + area.urx) / 2;
  const double cy = (area.lly + area.ury) / 2;
  const double e = cx - scale * (page.shown.llx + page.shown.urx) / 2;
  const double f = cy - scale * (page.shown.lly + page.shown.ury) / 2;
  return "q\n" + Num(area.llx) + " " + Num(area.lly) + " " + Num(area.Width()) + " " +
         Num(area.Height()) + " re W n\n" + Num(scale) + " 0 0 " + Num(scale) + " " + Num(e) + " " +
         Num(f) + " cm\n" + name + " Do\nQ\n";
}

// The scale at which `page` just fits `room`, keeping its aspect ratio.
double FitScale(const PlacedPage& page, double roomWidth, double roomHeight) {
  return std::min(roomWidth / page.shown.Width(), roomHeight / page.shown.Height());
}

// Appends a sheet to `out` with the given content and named forms.
void AddSheet(QPDF& out, Size sheet, const std::string& content, QPDFObjectHandle xobjects) {
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  dict.replaceKey(
      "/MediaBox",
      QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                  QPDFObjectHandle::newReal(Num(sheet.width)),
                                  QPDFObjectHandle::newReal(Num(sheet.height))}));
  dict.replaceKey("/Resources", resources);
  dict.replaceKey("/Contents", out.newStream(content));
  QPDFPageDocumentHelper(out).addPage(QPDFPageObjectHelper(out.makeIndirectObject(dict)), false);
}

// Builds the sheets of the layout; returns how many.
int AddSheets(QPDF& out, const std::vector<PlacedPage>& pages, const LayoutSettings& settings) {
  const Size sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                               settings.orientation);
  const Box printable = PrintableArea(sheet, settings);
  const bool grid = settings.scaleOption == 3;
  const std::int64_t rows = grid ? std::max<std::int32_t>(settings.rows, 1) : 1;
  const std::int64_t columns = grid ? std::max<std::int32_t>(settings.columns, 1) : 1;
  const auto perSheet = static_cast<std::size_t>(rows * columns);
  const double cellWidth = printable.Width() / static_cast<double>(columns);
  const double cellHeight = printable.Height() / static_cast<double>(rows);
  const Box fitArea = PrintableArea(PaperSize(settings.fitPaperCode, settings.fitPaperWidth,
                                              settings.fitPaperHeight, settings.orientation),
                                    settings);

  int sheets = 0;
  for (std::size_t first = 0; first < pages.size(); first += perSheet) {
    std::string content;
    QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
    for (std::size_t k = 0; k < perSheet && first + k < pages.size(); ++k) {
      const PlacedPage& page = pages[first + k];
      const std::string name = "/Fx" + std::to_string(k);
      Box area = printable;
      double scale = 1;
      switch (settings.scaleOption) {
        case 1:
          scale = FitScale(page, fitArea.Width(), fitArea.Height());
          break;
        case 2:
          scale = settings.scalePercentage > 0 ? settings.scalePercentage / 100.0 : 1;
          break;
        case 3: {
          const auto row = static_cast<std::int64_t>(k) / columns;
          const auto column = static_cast<std::int64_t>(k) % columns;
          area.llx = printable.llx + static_cast<double>(column) * cellWidth;
          area.urx = area.llx + cellWidth;
          area.ury = printable.ury - static_cast<double>(row) * cellHeight;
          area.lly = area.ury - cellHeight;
          scale = FitScale(page, cellWidth, cellHeight);
          break;
        }
        default:
          // A page that already fits stays at 100 %; a larger one is shrunk rather than cut.
          scale = std::min(1.0, FitScale(page, printable.Width(), printable.Height()));
          break;
      }
      content += PlaceContent(page, name, area, scale);
      xobjects.replaceKey(name, page.form);
    }
    AddSheet(out, sheet, content, xobjects);
    ++sheets;
  }
  return sheets;
}

// Copies a document-level object (the info dictionary, the optional-content set-up) into `out`.
QPDFObjectHandle CopyDocumentObject(QPDF& source, QPDF& out, QPDFObjectHandle object) {
  if (!object.isIndirect()) {
    object = source.makeIndirectObject(object);
  }
  return out.copyForeignObject(object);
}

// Draws the annotations meant for printing into their pages' content, as a printer would.
void FlattenPrintedAnnotations(QPDF& source) {
  try {
    QPDFAcroFormDocumentHelper forms(source);
    forms.generateAppearancesIfNeeded();
    QPDFPageDocumentHelper(source).flattenAnnotations(an_print);
  } catch (const std::exception&) {
    // A damaged form or annotation only costs the annotations: the pages themselves still print.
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

// Where the document comes from and where the laid-out PDF goes: bytes in memory or the file
// at a path; `result.pdf`, or a stream the writer writes as it goes.
struct LayoutEnds {
  std::string_view bytes;
  const std::string* path = nullptr;
  std::FILE* output = nullptr;
};

// The body of LayOutPdf and LayOutPdfFileTo, which may throw.
bool LayOut(const LayoutEnds& ends, const LayoutSettings& settings, LayoutResult& result,
            std::string& error) {
  const std::shared_ptr<QPDFLogger> logger = SilentLogger();
  QPDF source;
  source.setLogger(logger);
  source.setSuppressWarnings(true);
  std::vector<QPDFPageObjectHelper> pages;
  try {
    // A file is read in small pieces as the writer needs them, never whole.
    if (ends.path != nullptr)
      source.processFile(ends.path->c_str());
    else
      source.processMemoryFile("document", ends.bytes.data(), ends.bytes.size());
    pages = QPDFPageDocumentHelper(source).getAllPages();
  } catch (const std::exception& e) {
    error = std::string("The PDF cannot be read: ") + e.what();
    return false;
  }
  if (pages.empty()) {
    error = "The PDF has no pages.";
    return false;
  }
  FlattenPrintedAnnotations(source);

  try {
    // `source` stays alive until the writer is done: the forms read their content from it.
    QPDF out;
    out.setLogger(logger);
    out.setSuppressWarnings(true);
    out.emptyPDF();
    QPDFObjectHandle info = source.getTrailer().getKey("/Info");
    if (info.isDictionary()) {
      out.getTrailer().replaceKey("/Info", CopyDocumentObject(source, out, info));
    }
    QPDFObjectHandle optionalContent = source.getRoot().getKey("/OCProperties");
    if (optionalContent.isDictionary()) {
      out.getRoot().replaceKey("/OCProperties", CopyDocumentObject(source, out, optionalContent));
    }
    const std::vector<PlacedPage> forms = MakeForms(pages, out);
    const int sheets = AddSheets(out, forms, settings);

    QPDFWriter writer(out);
    if (ends.output != nullptr)
      writer.setOutputFile("output", ends.output, false);
    else
      writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setDeterministicID(true);
    writer.setMinimumPDFVersion(source.getPDFVersion(), source.getExtensionLevel());
    writer.write();
    if (ends.output == nullptr) {
      std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
      result.pdf.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } else if (std::fflush(ends.output) != 0 || std::ferror(ends.output) != 0) {
      error = std::string("The laid-out PDF cannot be written: ") + std::strerror(errno);
      return false;
    }
    result.pages = sheets;
  } catch (const std::exception& e) {
    error = std::string("The laid-out PDF cannot be written: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace

void PrintableSize(const LayoutSettings& settings, double& width, double& height) {
  const Size sheet = PaperSize(settings.paperCode, settings.paperWidth, settings.paperHeight,
                               settings.orientation);
  const Box printable = PrintableArea(sheet, settings);
  width = printable.Width();
  height = printable.Height();
}

namespace {

// Runs LayOut, turning whatever it throws into `error`; `result` is empty on failure.
bool LayOutCaught(const LayoutEnds& ends, const LayoutSettings& settings, LayoutResult& result,
                  std::string& error) {
  bool done = false;
  try {
    done = LayOut(ends, settings, result, error);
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
  return LayOutCaught(LayoutEnds{input}, settings, result, error);
}

bool LayOutPdfFileTo(const std::string& path, const LayoutSettings& settings, std::FILE* output,
                     LayoutResult& result, std::string& error) {
  result = LayoutResult{};
  error.clear();
  std::FILE* input = std::fopen(path.c_str(), "rb");
  if (input == nullptr) {
    error = std::string("The document cannot be opened: ") + std::strerror(errno);
    return false;
  }
  char head[kHeaderWindow];
  const std::size_t got = std::fread(head, 1, sizeof head, input);
  std::fclose(input);
  if (got == 0) {
    error = "The document is empty.";
    return false;
  }
  if (!HasPdfHeader(std::string_view(head, got))) {
    error = "The document is not a PDF file: it has no \"%PDF-\" header.";
    return false;
  }
  LayoutEnds ends;
  ends.path = &path;
  ends.output = output;
  return LayOutCaught(ends, settings, result, error);
}

}  // namespace quillet_printer

// Peak memory of whole conversions in size: the module (with the driver plugin inside it) turns a
// 1 MB and a 200 MB PDF into PDFs through a private print server with the PDF printer installed
// by the real installer, each run under /usr/bin/time -v. The two peaks should lie within 64 MB
// of each other: the driver keeps a job's stream in a file, not in memory. Exit status 1 when
// they do not (or a conversion fails).
//
// The documents are made here, in a private folder: pages each showing one picture whose stream
// is stored as it is (random bytes under /DCTDecode, which nothing on the way decodes), 1 MB a
// page, written out piece by piece.
//
// Then, reported without a target, memory in pages: a 10,000-page document of one line of text a
// page, converted as it came and with margins (laid out again), each checked whole.
//
// Last, memory whatever the content, against a 1-page run in the same run (target: within 64 MB
// of it, or a refusal with a reason): a 1 MB page whose content inflates to 1 GiB, laid out again
// (A4 on Letter) and checked whole; a document of 100,000 small pages, which the layout's page
// budget refuses.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hostile_pdf.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

namespace {

using quillet_test::ChildResult;
using quillet_test::InstalledPrinter;
using quillet_test::PdfStreamWriter;
using quillet_test::RunChild;
using quillet_test::TestEnv;
using quillet_test::WithEnvironment;

constexpr std::size_t PICTURE_BYTES = 1 << 20;
constexpr long TARGET_DIFFERENCE_KB = 64 * 1024;

// The catalog and the page tree of `pages` pages, the first page being object `first` and each
// next one `step` further.
void WritePageTree(PdfStreamWriter& pdf, int pages, int first, int step) {
  std::string kids;
  for (int i = 0; i < pages; ++i)
    kids += std::to_string(first + step * i) + " 0 R ";
  pdf.Object("<< /Type /Catalog /Pages 2 0 R >>");
  pdf.Object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
}

// Writes a PDF of `pages` pages, each with a picture of PICTURE_BYTES stored bytes.
bool WritePicturePdf(const std::string& path, int pages) {
  std::ofstream file(path, std::ios::binary);
  PdfStreamWriter pdf(file);
  WritePageTree(pdf, pages, 3, 3);
  std::mt19937_64 random(42);
  std::string picture(PICTURE_BYTES, '\0');
  const std::string draw = "q 500 0 0 700 50 50 cm /P Do Q";
  for (int i = 0; i < pages; ++i) {
    const std::size_t page = pdf.Next();
    pdf.Object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << "
        "/P " +
        std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    pdf.Object("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
               "\nendstream");
    for (std::size_t at = 0; at + 8 <= picture.size(); at += 8) {
      const std::uint64_t bits = random();
      picture.replace(at, 8, reinterpret_cast<const char*>(&bits), 8);
    }
    pdf.Begin();
    pdf.Put(
        "<< /Type /XObject /Subtype /Image /Width 1024 /Height 1024 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
        std::to_string(picture.size()) + " >>\nstream\n");
    pdf.Put(picture);
    pdf.Put("\nendstream\nendobj\n");
  }
  return pdf.Finish();
}

// Writes a PDF of `pages` Letter pages of one line of text each, the sheet's own size, so that
// without margins the document goes out as it came.
bool WriteManyPagesPdf(const std::string& path, int pages) {
  std::ofstream file(path, std::ios::binary);
  PdfStreamWriter pdf(file);
  WritePageTree(pdf, pages, 4, 2);
  pdf.Object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    pdf.Object(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 "
        "3 0 R >> >> /Contents " +
        std::to_string(pdf.Next() + 1) + " 0 R >>");
    const std::string draw = "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET";
    pdf.Object("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw +
               "\nendstream");
  }
  return pdf.Finish();
}

// The number of pages pdfinfo reads in the PDF at `path`; -1 when it reads none.
int PagesOf(const std::string& path) {
  const std::string info = RunChild("/usr/bin/pdfinfo", {path}).out;
  const std::size_t at = info.find("Pages:");
  return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

// A conversion's exit status, console output and peak RSS in KiB (-1 when unknown).
struct Conversion {
  int exitStatus = -1;
  std::string out;
  long peak = -1;
};

// Converts `input` through the module under /usr/bin/time -v, with `settings` (JSON members,
// each with a leading comma) added to its configuration.
Conversion Convert(const InstalledPrinter& printer, const std::string& input,
                   const std::string& output, const std::string& settings = "") {
  const std::string config = printer.files().Write(
      "rss.json", "{\"printing-method\": 1, \"input-file\": \"" + input +
                      "\", \"output-file\": \"" + output + "\"" + settings + "}");
  const ChildResult run = RunChild(
      "/usr/bin/time",
      {"-v", TestEnv("QUILLET_TEST_BIN_DIR") + "/QuilletModule", "--config-file=" + config},
      WithEnvironment(printer.environment(), 600));
  Conversion conversion{run.exitStatus, run.out, -1};
  const std::string key = "Maximum resident set size (kbytes): ";
  const std::size_t at = run.err.find(key);
  if (at != std::string::npos)
    conversion.peak = std::stol(run.err.substr(at + key.size()));
  if (run.exitStatus != 0)
    conversion.out += run.err;
  return conversion;
}

// The peak RSS in KiB of a conversion that must succeed, or -1.
long PeakOfConversion(const InstalledPrinter& printer, const std::string& input,
                      const std::string& output, const std::string& settings = "") {
  const Conversion run = Convert(printer, input, output, settings);
  if (run.exitStatus != 0) {
    std::fprintf(stderr, "conversion of %s failed (%d):\n%s", input.c_str(), run.exitStatus,
                 run.out.c_str());
    return -1;
  }
  return run.peak;
}

// Writes `bytes` to the file at `path`; whether all were written.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  return static_cast<bool>(file.flush());
}

// Memory whatever the content, against a 1-page run; whether every figure is within the target.
bool MemoryWhateverTheContent(const InstalledPrinter& printer, const std::string& folder) {
  const std::string out = folder + "/out.pdf";
  const std::string onePage = folder + "/one.pdf";
  const std::string bomb = folder + "/bomb.pdf";
  const std::string many = folder + "/pages.pdf";
  if (!WriteFile(onePage, quillet_test::MakePdf(1, 595, 842)) ||
      !WriteFile(bomb, quillet_test::InflatingContentPdf(1LL << 30)) ||
      !WriteFile(many, quillet_test::ManyPagesPdf(100000)))
    return false;
  const long floor = PeakOfConversion(printer, onePage, out);
  if (floor < 0 || PagesOf(out) != 1)
    return false;
  std::printf("1 page: peak RSS %ld KiB\n", floor);
  bool within = true;
  const long inflated = PeakOfConversion(printer, bomb, out);
  if (inflated < 0 || PagesOf(out) != 1) {
    std::fprintf(stderr, "conversion_rss: the inflating page was not converted whole\n");
    return false;
  }
  std::printf("1 MB page inflating to 1 GiB: converted, peak RSS %ld KiB (%+ld KiB)\n", inflated,
              inflated - floor);
  within = within && inflated - floor <= TARGET_DIFFERENCE_KB;
  const Conversion pages = Convert(printer, many, out);
  const bool refused =
      pages.exitStatus != 0 && pages.out.find("more than 20000 pages") != std::string::npos;
  std::printf("100,000 pages: %s, peak RSS %ld KiB (%+ld KiB)\n",
              refused ? "refused by the page budget" : "converted", pages.peak, pages.peak - floor);
  if (!refused && pages.exitStatus != 0) {
    std::fprintf(stderr, "conversion_rss: 100,000 pages failed otherwise:\n%s", pages.out.c_str());
    return false;
  }
  within = within && (refused || pages.peak - floor <= TARGET_DIFFERENCE_KB);
  for (const std::string& path : {onePage, bomb, many})
    ::unlink(path.c_str());
  return within;
}

}  // namespace

int main() {
  if (!quillet_test::PrivateCupsd::Installed() || ::access("/usr/bin/time", X_OK) != 0) {
    std::fprintf(stderr, "conversion_rss: needs cupsd and /usr/bin/time (package time)\n");
    return 1;
  }
  InstalledPrinter printer;
  if (!printer.ready()) {
    std::fprintf(stderr, "conversion_rss: %s\n", printer.why().c_str());
    return 1;
  }
  const std::string folder = printer.files().path();
  long peaks[2] = {};
  const int pageCounts[2] = {1, 200};
  for (int i = 0; i < 2; ++i) {
    const std::string input = folder + "/in-" + std::to_string(pageCounts[i]) + ".pdf";
    if (!WritePicturePdf(input, pageCounts[i]))
      return 1;
    peaks[i] = PeakOfConversion(printer, input, folder + "/out.pdf");
    if (peaks[i] < 0)
      return 1;
    // The PDF made is the whole document, not a fast failure.
    if (PagesOf(folder + "/out.pdf") != pageCounts[i]) {
      std::fprintf(stderr, "conversion_rss: the PDF made is not whole\n");
      return 1;
    }
    std::printf("%3d MB PDF: peak RSS %ld KiB\n", pageCounts[i], peaks[i]);
    ::unlink(input.c_str());
  }
  const long difference = peaks[1] - peaks[0];
  std::printf("difference %ld KiB (target at most %ld KiB)\n", difference, TARGET_DIFFERENCE_KB);

  // Memory in pages rather than bytes, reported without a target: the layout holds the page
  // tree, and a laid-out copy holds its sheets too, until the whole PDF is written.
  constexpr int kManyPages = 10000;
  const std::string many = folder + "/in-many.pdf";
  if (!WriteManyPagesPdf(many, kManyPages))
    return 1;
  for (const auto& [what, settings] :
       {std::pair<const char*, const char*>{"as it came", ""},
        std::pair<const char*, const char*>{"with 10 mm margins",
                                            ", \"page-margin-horizontal-mmby10\": 100, "
                                            "\"page-margin-vertical-mmby10\": 100"}}) {
    const long peak = PeakOfConversion(printer, many, folder + "/out.pdf", settings);
    if (peak < 0 || PagesOf(folder + "/out.pdf") != kManyPages) {
      std::fprintf(stderr, "conversion_rss: %d pages %s: the PDF made is not whole\n", kManyPages,
                   what);
      return 1;
    }
    std::printf("%d pages %s: peak RSS %ld KiB\n", kManyPages, what, peak);
  }
  const bool bounded = MemoryWhateverTheContent(printer, folder);
  return difference <= TARGET_DIFFERENCE_KB && bounded ? 0 : 1;
}

// Small PDFs made on the spot, for tests and benchmarks that need real input documents.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quillet_test {

// A PDF written object by object to a stream, piece by piece (a document too large to hold in
// memory included), with its cross-reference table at the end; object 1 is the catalog.
class PdfStreamWriter {
 public:
  explicit PdfStreamWriter(std::ostream& out) : out_(out) { Put("%PDF-1.4\n"); }
  // The number the next object gets.
  std::size_t Next() const { return offsets_.size() + 1; }
  void Object(const std::string& body) {
    Begin();
    Put(body + "\nendobj\n");
  }
  // Starts the next object, whose body the caller then puts, "endobj" included.
  void Begin() {
    offsets_.push_back(written_);
    Put(std::to_string(offsets_.size()) + " 0 obj\n");
  }
  void Put(const std::string& text) {
    out_ << text;
    written_ += text.size();
  }
  // Writes the table and the trailer; whether the whole file was written.
  bool Finish() {
    const std::size_t xref = written_;
    Put("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    for (const std::size_t offset : offsets_) {
      char line[32];
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      Put(line);
    }
    Put("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) +
        " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
  std::vector<std::size_t> offsets_;
  std::size_t written_ = 0;
};

// A whole PDF file of these objects, numbered from 1 in order (object 1 is the catalog), with
// its cross-reference table.
inline std::string PdfFromObjects(const std::vector<std::string>& objects) {
  std::ostringstream out;
  PdfStreamWriter pdf(out);
  for (const std::string& object : objects)
    pdf.Object(object);
  pdf.Finish();
  return out.str();
}

// A PDF of `pages` pages of the given size in points, each with a line of text: `label` and the
// page's number, in a standard Type1 font (so that pdftotext gives the text back); with
// `pictureBytes`, every page also shows one picture (the same object) of about that many
// incompressible bytes.
inline std::string MakePdfWithPicture(int pages, std::size_t pictureBytes, double width = 612,
                                      double height = 792, const std::string& label = "Page") {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const int firstPage = pictureBytes > 0 ? 5 : 4;
  std::string kids;
  for (int i = 0; i < pages; ++i)
    kids += std::to_string(firstPage + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  if (pictureBytes > 0) {
    const std::size_t side = static_cast<std::size_t>(std::sqrt(pictureBytes / 3.0)) + 1;
    std::string pixels(side * side * 3, '\0');
    std::uint32_t state = 12345;
    for (char& c : pixels) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) +
                      " /Height " + std::to_string(side) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  for (int i = 0; i < pages; ++i) {
    std::ostringstream page;
    page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << width << " " << height
         << "] /Resources << /Font << /F1 3 0 R >>"
         << (pictureBytes > 0 ? " /XObject << /Im 4 0 R >>" : "") << " >> /Contents "
         << firstPage + 1 + 2 * i << " 0 R >>";
    objects.push_back(page.str());
    std::string text = "BT /F1 24 Tf 72 700 Td (" + label + " " + std::to_string(i + 1) + ") Tj ET";
    if (pictureBytes > 0)
      text += " q 200 0 0 200 100 200 cm /Im Do Q";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                      "\nendstream");
  }
  return PdfFromObjects(objects);
}

// A PDF of `pages` pages of the given size in points, each with a line of text: `label` and the
// page's number.
inline std::string MakePdf(int pages, double width = 612, double height = 792,
                           const std::string& label = "Page") {
  return MakePdfWithPicture(pages, 0, width, height, label);
}

// PostScript that keeps the print server's filters busy for seconds after its first page, so
// that a job of it is still being made (and can be stopped or cancelled mid-way) while the
// backend already sends its beginning. A PDF reaches the backend as it is, too quickly for that.
inline std::string SlowPostScript() {
  return "%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n"
         "72 700 moveto (Page 1) show showpage\n"
         "0 1 100000000 { pop } for\n72 700 moveto (Page 2) show showpage\n";
}

}  // namespace quillet_test

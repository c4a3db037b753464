// PDFs that cost far more to read than their size: content that inflates a thousandfold, page
// trees of many or deeply nested nodes, chains of references. Made on the spot, for the tests
// and benchmarks of the layout's budgets. Needs zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sample_pdf.h"

namespace quillet_test {

// `head`, `bytes` spaces and `tail`, as a zlib stream: about a thousandth of their size.
inline std::string DeflatedSpaces(long long bytes, const std::string& tail = "",
                                  const std::string& head = "") {
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  const std::string spaces(1 << 20, ' ');
  std::string out;
  std::string chunk(1 << 16, '\0');
  const auto pump = [&](const std::string& in, std::size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(size);
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(head, head.size(), Z_NO_FLUSH);
  for (long long left = bytes; left > 0; left -= static_cast<long long>(spaces.size()))
    pump(spaces, static_cast<std::size_t>(std::min<long long>(left, spaces.size())), Z_NO_FLUSH);
  pump(tail, tail.size(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A stream object of `data` stored with `filter` ("" for none).
inline std::string StreamObject(const std::string& data, const std::string& filter = "",
                                const std::string& keys = "") {
  return "<< " + (filter.empty() ? "" : "/Filter " + filter + " ") + keys + "/Length " +
         std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A one-page A4 PDF (not Letter: it is laid out again) whose content inflates to `bytes` spaces
// and a blue square, split into `streams` content streams of that much each.
inline std::string InflatingContentPdf(long long bytes, int streams = 1) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", ""};
  std::string contents;
  for (int i = 0; i < streams; ++i) {
    contents += std::to_string(4 + i) + " 0 R ";
    objects.push_back(
        StreamObject(DeflatedSpaces(bytes, "\n0 0 1 rg 10 10 100 100 re f\n"), "/FlateDecode"));
  }
  objects[2] =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents [" + contents + "] >>";
  return PdfFromObjects(objects);
}

// A PDF whose one page sits under `depth` nested page tree nodes.
inline std::string DeepPageTreePdf(int depth) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int level = 0; level < depth; ++level) {
    const int self = 2 + level;
    objects.push_back("<< /Type /Pages /Kids [" + std::to_string(self + 1) + " 0 R] /Count 1" +
                      (level > 0 ? " /Parent " + std::to_string(self - 1) + " 0 R" : "") + " >>");
  }
  const int page = 2 + depth;
  objects.push_back("<< /Type /Page /Parent " + std::to_string(page - 1) +
                    " 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(page + 1) +
                    " 0 R >>");
  objects.push_back(StreamObject("0 0 1 rg 10 10 100 100 re f"));
  return PdfFromObjects(objects);
}

// A one-page A4 PDF whose resources reach a chain of `length` arrays, each holding a reference to
// the next.
inline std::string ReferenceChainPdf(int length) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Chain 5 0 R >> "
      "/Contents 4 0 R >>",
      StreamObject("0 0 1 rg 10 10 100 100 re f")};
  for (int i = 0; i < length; ++i)
    objects.push_back("[" + std::to_string(6 + i) + " 0 R]");
  objects.push_back("null");
  return PdfFromObjects(objects);
}

// A PDF of `pages` Letter pages that share one content stream, listed in one /Kids array whose
// node claims `claimed` pages (`pages` when negative).
inline std::string ManyPagesPdf(int pages, int claimed = -1) {
  std::string kids;
  for (int i = 0; i < pages; ++i)
    kids += std::to_string(5 + i) + " 0 R ";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [" + kids + "] /Count " +
                                          std::to_string(claimed < 0 ? pages : claimed) + " >>",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                      StreamObject("BT /F1 24 Tf 72 700 Td (Page) Tj ET")};
  for (int i = 0; i < pages; ++i)
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents 4 0 R >>");
  return PdfFromObjects(objects);
}

// A one-page A4 PDF whose page dictionary is in an object stream that decodes to `bytes` spaces
// after it; the file's cross-reference table is a stream too, as object streams need.
inline std::string ObjectStreamPdf(long long bytes) {
  const std::string page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>";
  const std::string header = "3 0 ";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "",
      StreamObject("0 0 1 rg 10 10 100 100 re f"),
      StreamObject(DeflatedSpaces(bytes, "", header + page), "/FlateDecode",
                   "/Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " ")};
  std::string pdf = "%PDF-1.5\n";
  std::string entries;
  const auto entry = [&](int type, unsigned long long field, int index) {
    entries += static_cast<char>(type);
    for (int shift = 56; shift >= 0; shift -= 8)
      entries += static_cast<char>((field >> shift) & 0xff);
    entries += static_cast<char>((index >> 8) & 0xff);
    entries += static_cast<char>(index & 0xff);
  };
  entry(0, 0, 0xffff);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].empty()) {
      entry(2, 5, 0);  // object 3: the first in object stream 5
      continue;
    }
    entry(1, pdf.size(), 0);
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  entry(1, xref, 0);
  pdf += "6 0 obj\n" + StreamObject(entries, "", "/Type /XRef /Size 7 /W [1 8 2] /Root 1 0 R ") +
         "\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A one-page A4 PDF with a text field whose form asks for appearances to be made again, and
// whose present appearance decodes to `bytes` spaces.
inline std::string AppearancePdf(long long bytes) {
  return PdfFromObjects(
      {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /NeedAppearances true "
       "/DA (/Helv 12 Tf 0 g) >> >>",
       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Annots [5 0 R] >>",
       StreamObject("0 0 1 rg 10 10 100 100 re f"),
       "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (text) /F 4 /P 3 0 R "
       "/Rect [50 700 250 720] /AP << /N 6 0 R >> >>",
       StreamObject(DeflatedSpaces(bytes, "/Tx BMC EMC\n"), "/FlateDecode",
                    "/Type /XObject /Subtype /Form /BBox [0 0 200 20] ")});
}

}  // namespace quillet_test

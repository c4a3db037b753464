// What poppler's tools read back from a PDF, as a user of the PDF would see it: its text line
// by line, its pages' sizes, and the box of every word on every page.
#pragma once

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quillet_test {

struct PdfInfo {
  int pages = 0;  // 0 when poppler cannot read it
  double width = 0, height = 0;
  std::string creator;
};

inline PdfInfo ReadPdfInfo(const std::string& path) {
  PdfInfo info;
  const ChildResult run = RunChild("/usr/bin/pdfinfo", {path});
  if (run.exitStatus != 0)
    return info;
  std::smatch m;
  if (std::regex_search(run.out, m, std::regex("Pages:\\s+(\\d+)")))
    info.pages = std::stoi(m[1]);
  if (std::regex_search(run.out, m, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) {
    info.width = std::stod(m[1]);
    info.height = std::stod(m[2]);
  }
  if (std::regex_search(run.out, m, std::regex("Creator:\\s+([^\\n]*)")))
    info.creator = m[1];
  return info;
}

// The text's lines, trimmed, without empty ones and without the direction marks that pdftotext
// puts around right-to-left text (U+202A to U+202E).
inline std::vector<std::string> ReadPdfLines(const std::string& path) {
  std::string text = RunChild("/usr/bin/pdftotext", {path, "-"}).out;
  text = std::regex_replace(text, std::regex("\xE2\x80[\xAA-\xAE]"), "");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \f\t\r");
    if (first != std::string::npos)
      lines.push_back(line.substr(first, line.find_last_not_of(" \f\t\r") - first + 1));
  }
  return lines;
}

struct WordBox {
  int page = 0;
  double pageWidth = 0, pageHeight = 0;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::string word;
};

// Every word with its box, from `pdftotext -bbox`.
inline std::vector<WordBox> ReadWordBoxes(const std::string& path) {
  const std::string html = RunChild("/usr/bin/pdftotext", {"-bbox", path, "-"}).out;
  std::vector<WordBox> words;
  const std::regex page("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\">");
  const std::regex word(
      "<word xMin=\"([-0-9.]+)\" yMin=\"([-0-9.]+)\" xMax=\"([-0-9.]+)\" yMax=\"([-0-9.]+)\">"
      "([^<]*)</word>");
  int pageNumber = 0;
  double width = 0, height = 0;
  std::istringstream in(html);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, page)) {
      ++pageNumber;
      width = std::stod(m[1]);
      height = std::stod(m[2]);
    } else if (std::regex_search(line, m, word)) {
      words.push_back(WordBox{pageNumber, width, height, std::stod(m[1]), std::stod(m[2]),
                              std::stod(m[3]), std::stod(m[4]), m[5]});
    }
  }
  return words;
}

// The bounds of the pixels painted blue on page `page` (from 1) rendered at 72 dpi, in points
// from the top-left corner, right and bottom past the last blue pixel; nothing when no pixel is
// blue. The render goes to `prefix`.ppm; `renderStatus` is pdftoppm's exit status.
struct PixelBounds {
  int left = 0, top = 0, right = 0, bottom = 0;
};
inline std::optional<PixelBounds> BluePixelBounds(const std::string& pdf, int page,
                                                  const std::string& prefix, int& renderStatus) {
  const std::string number = std::to_string(page);
  renderStatus = RunChild("/usr/bin/pdftoppm",
                          {"-r", "72", "-f", number, "-l", number, "-singlefile", pdf, prefix})
                     .exitStatus;
  std::ifstream in(prefix + ".ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxValue = 0;
  in >> magic >> width >> height >> maxValue;
  in.get();
  std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
  in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()));
  int minX = width, minY = height, maxX = -1, maxY = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(&rgb[(y * width + x) * 3]);
      if (p[0] < 80 && p[1] < 80 && p[2] > 180) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
  }
  if (maxX < 0)
    return std::nullopt;
  return PixelBounds{minX, minY, maxX + 1, maxY + 1};
}

}  // namespace quillet_test

// Small pictures in every format the picture filter reads, written by the tests themselves with
// the formats' own libraries (or by hand where a format is simple), and the pixels a reader of
// the filter's PDF should see.
//
// Most are a "quadrant" picture: four flat colours, top-left, top-right, bottom-left,
// bottom-right, so that a page turned, mirrored, inverted or moved shows at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillet_test {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Pixels, top row first, RGBA.
struct Pixels {
  int width = 0, height = 0;
  std::vector<Rgba> rgba;

  Rgba& at(int x, int y) { return rgba[static_cast<std::size_t>(y) * width + x]; }
  const Rgba& at(int x, int y) const { return rgba[static_cast<std::size_t>(y) * width + x]; }
};

// Four colours: top-left, top-right, bottom-left, bottom-right.
using Quadrants = std::array<Rgba, 4>;

Pixels QuadrantPixels(int width, int height, const Quadrants& colours);
// Smooth gradients with a little noise, as a photo compresses.
Pixels PhotoPixels(int width, int height);
// The pixels as a viewer shows a picture whose EXIF orientation is `orientation`.
Pixels Oriented(const Pixels& stored, int orientation);

struct JpegOptions {
  int orientation = 0;  // an EXIF APP1 with this orientation; 0 for none
  bool progressive = false;
  bool jfif = true;  // a JFIF APP0 marker
  int dpi = 0;       // the JFIF density in dots per inch; 0 for none
  int quality = 92;
};
std::string RgbJpeg(const Pixels& pixels, const JpegOptions& options);
// CMYK samples stored inverted, with the Adobe marker, as libjpeg's readers take them.
std::string CmykJpeg(int width, int height, const std::array<std::array<std::uint8_t, 4>, 4>& cmyk);
// The RGB pixels libjpeg decodes from a JPEG file.
Pixels DecodeJpeg(const std::string& jpeg);

// 8-bit grey with alpha (each colour's green is its grey).
std::string GreyAlphaPng(const Pixels& pixels);
// 16-bit RGB, each 8-bit sample repeated in both bytes.
std::string Rgb16Png(const Pixels& pixels);
// A CMYK (separated) TIFF of four quadrants, written to `path`.
void WriteCmykTiff(const std::string& path, int width, int height,
                   const std::array<std::array<std::uint8_t, 4>, 4>& cmyk);
// 32 bits a pixel, BI_RGB.
std::string Bmp32(const Pixels& pixels);
std::string LosslessWebp(const Pixels& pixels);
// An animated GIF of two frames: `first`, then one of `second`'s colour all over.
std::string AnimatedGif(const Pixels& first, Rgba second);
std::string Ppm(const Pixels& pixels);

}  // namespace quillet_test

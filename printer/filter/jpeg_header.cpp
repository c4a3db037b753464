#include "jpeg_header.h"

#include <cstdint>

namespace quillet_printer {
namespace {

constexpr unsigned char SOI = 0xD8, EOI = 0xD9, SOS = 0xDA;
constexpr unsigned char APP0 = 0xE0, APP1 = 0xE1, APP14 = 0xEE;
constexpr double CM_PER_INCH = 2.54;

// A frame header: SOF0 to SOF15 less DHT (C4), JPG (C8) and DAC (CC).
bool IsFrameHeader(unsigned char marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, without a length: TEM and RST0 to RST7.
bool StandsAlone(unsigned char marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

unsigned Byte(std::string_view data, std::size_t at) {
  return static_cast<unsigned char>(data[at]);
}

unsigned BigEndian16(std::string_view data, std::size_t at) {
  return (Byte(data, at) << 8) | Byte(data, at + 1);
}

// Reads the integers of a TIFF structure in its own byte order, each one checked against the
// structure's end.
class TiffReader {
 public:
  TiffReader(std::string_view tiff, bool bigEndian) : tiff_(tiff), bigEndian_(bigEndian) {}

  bool U16(std::size_t at, std::uint32_t& value) const {
    if (at > tiff_.size() || tiff_.size() - at < 2)
      return false;
    value = bigEndian_ ? BigEndian16(tiff_, at) : (Byte(tiff_, at + 1) << 8) | Byte(tiff_, at);
    return true;
  }
  bool U32(std::size_t at, std::uint32_t& value) const {
    std::uint32_t first = 0, second = 0;
    if (!U16(at, first) || !U16(at + 2, second))
      return false;
    value = bigEndian_ ? (first << 16) | second : (second << 16) | first;
    return true;
  }
  // A RATIONAL's value at the offset in an entry's value field; 0 when it cannot be read.
  double Rational(std::size_t entry) const {
    std::uint32_t offset = 0, numerator = 0, denominator = 0;
    if (!U32(entry + 8, offset) || !U32(offset, numerator) || !U32(offset + 4, denominator) ||
        denominator == 0) {
      return 0;
    }
    return static_cast<double>(numerator) / denominator;
  }

 private:
  std::string_view tiff_;
  bool bigEndian_;
};

// Orientation and resolution from an APP1 "Exif" segment's IFD0.
void ReadExif(std::string_view segment, JpegHeader& header, double& xDpi, double& yDpi) {
  constexpr std::string_view EXIF_ID("Exif\0\0", 6);
  if (!segment.starts_with(EXIF_ID))
    return;
  const std::string_view tiff = segment.substr(EXIF_ID.size());
  if (tiff.size() < 8)
    return;
  const bool bigEndian = tiff.starts_with("MM");
  if (!bigEndian && !tiff.starts_with("II"))
    return;
  const TiffReader reader(tiff, bigEndian);
  std::uint32_t ifd = 0, entries = 0;
  if (!reader.U32(4, ifd) || !reader.U16(ifd, entries))
    return;
  double xResolution = 0, yResolution = 0;
  std::uint32_t unit = 2;  // inches, TIFF's default
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + static_cast<std::size_t>(i) * 12;
    std::uint32_t tag = 0, value = 0;
    if (!reader.U16(entry, tag))
      return;
    if (tag == 0x0112 && reader.U16(entry + 8, value) && value >= 1 && value <= 8)
      header.orientation = static_cast<int>(value);
    else if (tag == 0x011A)
      xResolution = reader.Rational(entry);
    else if (tag == 0x011B)
      yResolution = reader.Rational(entry);
    else if (tag == 0x0128 && reader.U16(entry + 8, value))
      unit = value;
  }
  if (xResolution > 0 && yResolution > 0 && (unit == 2 || unit == 3)) {
    const double perInch = unit == 3 ? CM_PER_INCH : 1.0;
    xDpi = xResolution * perInch;
    yDpi = yResolution * perInch;
  }
}

// The density of an APP0 "JFIF" segment, when its unit is inches (1) or centimetres (2).
void ReadJfif(std::string_view segment, double& xDpi, double& yDpi) {
  constexpr std::string_view JFIF_ID("JFIF\0", 5);
  if (!segment.starts_with(JFIF_ID) || segment.size() < 12)
    return;
  const unsigned unit = Byte(segment, 7);
  const unsigned x = BigEndian16(segment, 8), y = BigEndian16(segment, 10);
  if ((unit != 1 && unit != 2) || x == 0 || y == 0)
    return;
  const double perInch = unit == 2 ? CM_PER_INCH : 1.0;
  xDpi = x * perInch;
  yDpi = y * perInch;
}

}  // namespace

bool LooksLikeJpeg(std::string_view data) {
  return data.size() >= 3 && Byte(data, 0) == 0xFF && Byte(data, 1) == SOI && Byte(data, 2) == 0xFF;
}

bool ReadJpegHeader(std::string_view data, JpegHeader& header, std::string& error) {
  header = JpegHeader{};
  if (!LooksLikeJpeg(data)) {
    error = "not a JPEG file";
    return false;
  }
  double jfifX = 0, jfifY = 0, exifX = 0, exifY = 0;
  std::size_t at = 2;
  for (;;) {
    if (at >= data.size() || Byte(data, at) != 0xFF) {
      error = "the JPEG file's markers break off before its frame header";
      return false;
    }
    while (at < data.size() && Byte(data, at) == 0xFF)  // fill bytes
      ++at;
    if (at >= data.size())
      continue;  // reported above on the next round
    const unsigned char marker = static_cast<unsigned char>(data[at++]);
    if (StandsAlone(marker))
      continue;
    if (marker == EOI || marker == SOS || marker == SOI) {
      error = "the JPEG file has no frame header before its data";
      return false;
    }
    if (data.size() - at < 2 || BigEndian16(data, at) < 2 ||
        data.size() - at < BigEndian16(data, at)) {
      error = "the JPEG file is cut short inside a marker";
      return false;
    }
    const std::string_view segment = data.substr(at + 2, BigEndian16(data, at) - 2);
    at += 2 + segment.size();
    if (marker == APP0) {
      ReadJfif(segment, jfifX, jfifY);
    } else if (marker == APP1) {
      ReadExif(segment, header, exifX, exifY);
    } else if (marker == APP14) {
      header.adobe = header.adobe || segment.starts_with("Adobe");
    } else if (IsFrameHeader(marker)) {
      if (segment.size() < 6) {
        error = "the JPEG file's frame header is cut short";
        return false;
      }
      header.precision = static_cast<int>(Byte(segment, 0));
      header.height = static_cast<int>(BigEndian16(segment, 1));
      header.width = static_cast<int>(BigEndian16(segment, 3));
      header.components = static_cast<int>(Byte(segment, 5));
      header.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      if (header.width == 0 || header.height == 0 || header.components == 0) {
        error = "the JPEG file's frame header gives no size";
        return false;
      }
      // JFIF's density first: EXIF's is often a camera's default of 72 dpi.
      header.xDpi = jfifX > 0 ? jfifX : exifX;
      header.yDpi = jfifX > 0 ? jfifY : exifY;
      // Compressed data escapes every 0xFF, so an EOI after the frame header is the file's end.
      const std::size_t end = data.rfind(std::string_view("\xFF\xD9", 2));
      header.complete = end != std::string_view::npos && end >= at;
      return true;
    }
  }
}

}  // namespace quillet_printer

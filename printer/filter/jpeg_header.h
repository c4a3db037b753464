// What a JPEG file's markers say about its picture, read without decoding it: its size, its
// colour components, its resolution and the orientation its camera recorded.
//
// The reader walks the markers from SOI to the first frame header (SOFn) and reads, on the way:
//   APP0 "JFIF"   the density (dots per inch or per centimetre), when its unit is set;
//   APP1 "Exif"   the TIFF structure's IFD0 Orientation (0x0112), 1 to 8, and its XResolution,
//                 YResolution and ResolutionUnit when JFIF gave none;
//   APP14 "Adobe" whose presence means four-component data is stored inverted (as every
//                 decoder that follows libjpeg reads it).
// Nothing is trusted: every length is checked against the bytes there are. The compressed data
// itself is not decoded; a file cut short inside it is known by its missing EOI marker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet_printer {

struct JpegHeader {
  int width = 0, height = 0;
  int components = 0;  // 1 grey, 3 YCbCr or RGB, 4 CMYK or YCCK
  int precision = 0;   // bits per sample
  bool progressive = false;
  bool adobe = false;         // an APP14 "Adobe" marker
  int orientation = 1;        // EXIF's 1 to 8; 1 when the file records none or a wrong one
  double xDpi = 0, yDpi = 0;  // 0 when the file records no resolution
  bool complete = false;      // an EOI marker follows the frame header: the file is not cut short
};

// Whether `data` starts as a JPEG does (SOI followed by a marker).
bool LooksLikeJpeg(std::string_view data);

// Reads the header of the JPEG in `data`. False, with the reason in `error`, when the markers
// end or break before a frame header.
bool ReadJpegHeader(std::string_view data, JpegHeader& header, std::string& error);

}  // namespace quillet_printer

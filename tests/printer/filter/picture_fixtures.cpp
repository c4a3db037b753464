/*
 * Makes the pictures that the filter's tests feed in, and the pixels they expect back.
 * QuadrantPixels and PhotoPixels build pixel grids, and the encoders turn such grids or CMYK
 * quadrants into files through libjpeg, libpng, libtiff and libwebp, or byte by byte for BMP, GIF
 * and PPM. The encoders return the file's bytes in a string, except the TIFF one, which writes to
 * a path. Oriented and DecodeJpeg work on the other side, giving the pixels a reader should see.
 * No state is kept between calls.
 */
#include "picture_fixtures.h"

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <cstdio>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace quillet_test {
namespace {

// Low byte first, the order both BMP and GIF use: 320 (0x0140) becomes 40 01. The EXIF data is
// big-endian and so is spelled out by hand instead.
void Put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// An APP1 "Exif" payload whose IFD0 holds only the orientation (big-endian TIFF).
std::string ExifOrientation(int orientation) {
  // The lengths are passed explicitly because the literals hold zero bytes, at which a plain
  // conversion to std::string would stop. The offset 8 counts from "MM", so the IFD starts right
  // after this header.
  std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08", 14);
  exif += std::string("\0\x01", 2);                    // one entry
  exif += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // Orientation, SHORT, count 1
  exif.push_back('\0');
  // A SHORT fills the first two bytes of the four-byte value field, high byte first, so
  // orientation 6 is stored as 00 06 00 00.
  exif.push_back(static_cast<char>(orientation));
  exif += std::string("\0\0", 2);      // the value field's rest
  exif += std::string("\0\0\0\0", 4);  // no next IFD
  return exif;
}

// Owns a libjpeg compressor that writes to memory. The caller sets the parameters in cinfo and
// calls jpeg_start_compress, then calls Write once. cinfo keeps pointers to jerr, buffer and size,
// so an object must stay where it was built and not be copied.
struct JpegWriter {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegWriter() {
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it. The standard handler ends the process on a fatal error; it doesn't throw.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&cinfo);
    // With a null buffer, jpeg_mem_dest makes libjpeg allocate the output with malloc and leaves
    // freeing it to the caller.
    std::free(buffer);
  }
  std::string Write(const std::vector<std::uint8_t>& samples, int rowBytes) {
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter. rowBytes
    // must be width times components, as the rows lie in samples without padding.
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(samples.data() + cinfo.next_scanline * rowBytes);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // buffer and size hold their final values only after jpeg_finish_compress, and the bytes are
    // copied because the destructor frees the buffer.
    return std::string(reinterpret_cast<char*>(buffer), size);
  }
};

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// A PNG of `rowBytes`-long rows in the given colour type and depth.
std::string WritePng(int width, int height, int colourType, int depth,
                     const std::vector<std::uint8_t>& rows, std::size_t rowBytes) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so this must come before the calls that write.
  // The jump lands in the branch that frees both structs and turns the error into an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed");
  }
  png_set_write_fn(png, &out, PngWrite, nullptr);
  png_set_IHDR(png, info, width, height, depth, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rows.data() + y * rowBytes));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Codes of `width` bits, least significant bit first, as GIF packs them.
class BitPacker {
 public:
  void Put(unsigned code, int width) {
    for (int i = 0; i < width; ++i) {
      // A new byte is begun only when the last is full. Codes 8 and then 2, four bits each, share
      // one byte: 8 takes the low half and 2 the high half, giving 0x28.
      if (bits_ % 8 == 0)
        bytes_.push_back('\0');
      if ((code >> i) & 1)
        bytes_.back() = static_cast<char>(bytes_.back() | (1 << (bits_ % 8)));
      ++bits_;
    }
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  long bits_ = 0;
};

// One frame's LZW data with a clear code before every few literals, so that every code keeps
// the first width: simple and valid, if not small.
std::string GifLzw(const std::vector<std::uint8_t>& indices) {
  // Three bits give the literals 0 to 7, so indices must be below 8; 8 is then the clear code and
  // 9 the end code, which takes four bits to write.
  constexpr int MIN_CODE_SIZE = 3, WIDTH = 4;
  constexpr unsigned CLEAR = 1u << MIN_CODE_SIZE, END = CLEAR + 1;
  BitPacker packer;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // A decoder adds an entry for each literal after the first that follows a clear, starting at
    // 10. Four literals reach only 12, well short of 16, where codes would grow to five bits.
    if (i % 4 == 0)
      packer.Put(CLEAR, WIDTH);
    packer.Put(indices[i], WIDTH);
  }
  packer.Put(END, WIDTH);
  std::string out(1, static_cast<char>(MIN_CODE_SIZE));
  const std::string& data = packer.bytes();
  // GIF data goes in blocks whose length must fit one byte, and a block of length 0 ends it. A 64
  // x 48 frame makes 3841 codes, or 1921 bytes: seven blocks of 255 and one of 136.
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    out.push_back(static_cast<char>(block.size()));
    out += block;
  }
  out.push_back('\0');
  return out;
}

// Alpha is left out, so colours that differ only in alpha share a palette entry.
std::uint32_t Key(Rgba c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

}  // namespace

// The colours go top left, top right, bottom left, bottom right. With an odd size the right and
// bottom parts get the extra pixel: a width of 5 splits into 2 and 3.
Pixels QuadrantPixels(int width, int height, const Quadrants& colours) {
  Pixels p{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      p.at(x, y) = colours[(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)];
  }
  return p;
}

// Gradients with a little noise on top. The seed is fixed and unsigned overflow wraps, so the same
// size gives the same pixels on each run.
Pixels PhotoPixels(int width, int height) {
  Pixels p{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      // From -4 to 4, added alike to all three channels; the clamp below keeps the sums within a
      // byte at the gradients' ends.
      const int n = static_cast<int>((noise >> 16) % 9) - 4;
      auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
      p.at(x, y) = Rgba{clamp(x * 255 / width + n), clamp(y * 255 / height + n),
                        clamp(128 + (x - y) * 127 / (width + height) + n), 255};
    }
  }
  return p;
}

// Takes an EXIF orientation from 1 to 8. Values from 5 on swap width and height.
Pixels Oriented(const Pixels& stored, int orientation) {
  const bool sideways = orientation >= 5;
  const int w = stored.width, h = stored.height;
  // The stored pixels are copied only to get the right count; the loop overwrites each of them,
  // since no two stored pixels land on the same place.
  Pixels shown{sideways ? h : w, sideways ? w : h, stored.rgba};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int sx = x, sy = y;  // where the stored pixel (x, y) is shown
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        // A quarter turn clockwise: in a 64 x 48 picture the stored top left pixel (0, 0) is shown
        // at (47, 0), the top right of a 48 x 64 one.
        case 6:
          sx = h - 1 - y;
          sy = x;
          break;
        case 7:
          sx = h - 1 - y;
          sy = w - 1 - x;
          break;
        case 8:
          sx = y;
          sy = w - 1 - x;
          break;
        default:
          break;
      }
      shown.at(sx, sy) = stored.at(x, y);
    }
  }
  return shown;
}

std::string RgbJpeg(const Pixels& pixels, const JpegOptions& options) {
  JpegWriter writer;
  writer.cinfo.image_width = pixels.width;
  writer.cinfo.image_height = pixels.height;
  writer.cinfo.input_components = 3;
  writer.cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set first, and they overwrite the other
  // parameters, so quality, progression and header choices come after.
  jpeg_set_defaults(&writer.cinfo);
  jpeg_set_quality(&writer.cinfo, options.quality, TRUE);
  if (options.progressive)
    jpeg_simple_progression(&writer.cinfo);
  writer.cinfo.write_JFIF_header = options.jfif ? TRUE : FALSE;
  // The density is stored in the JFIF header, so dpi has an effect only with jfif on.
  if (options.dpi > 0) {
    writer.cinfo.density_unit = 1;
    writer.cinfo.X_density = writer.cinfo.Y_density = static_cast<UINT16>(options.dpi);
  }
  jpeg_start_compress(&writer.cinfo, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (options.orientation > 0) {
    const std::string exif = ExifOrientation(options.orientation);
    jpeg_write_marker(&writer.cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      exif.size());
  }
  std::vector<std::uint8_t> samples;
  for (const Rgba& c : pixels.rgba)
    samples.insert(samples.end(), {c.r, c.g, c.b});
  return writer.Write(samples, pixels.width * 3);
}

std::string CmykJpeg(int width, int height,
                     const std::array<std::array<std::uint8_t, 4>, 4>& cmyk) {
  JpegWriter writer;
  writer.cinfo.image_width = width;
  writer.cinfo.image_height = height;
  writer.cinfo.input_components = 4;
  writer.cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&writer.cinfo);
  jpeg_set_quality(&writer.cinfo, 95, TRUE);
  jpeg_start_compress(&writer.cinfo, TRUE);  // CMYK data gets the Adobe marker
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Adobe's CMYK JPEGs hold inverted ink amounts, so full cyan (255, 0, 0, 0) is written as 0,
      // 255, 255, 255.
      for (std::uint8_t v : cmyk[(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)])
        samples.push_back(static_cast<std::uint8_t>(255 - v));
    }
  }
  return writer.Write(samples, width * 4);
}

// Gives the pixels as stored and ignores any EXIF orientation; a caller applies Oriented for that.
Pixels DecodeJpeg(const std::string& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header picks a default output colour space, so this must follow it, and come before
  // jpeg_start_decompress, which fixes the output.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Pixels p{static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), {}};
  std::vector<std::uint8_t> row(cinfo.output_width * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (std::size_t x = 0; x < cinfo.output_width; ++x)
      p.rgba.push_back(Rgba{row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255});
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return p;
}

// The green channel serves as the grey level; red and blue are ignored. Rgba{0, 128, 0} is thus an
// opaque mid grey.
std::string GreyAlphaPng(const Pixels& pixels) {
  std::vector<std::uint8_t> rows;
  for (const Rgba& c : pixels.rgba)
    rows.insert(rows.end(), {c.g, c.a});
  return WritePng(pixels.width, pixels.height, PNG_COLOR_TYPE_GRAY_ALPHA, 8, rows,
                  static_cast<std::size_t>(pixels.width) * 2);
}

// Each byte is doubled to make a 16-bit sample, 40 becoming 40 x 257 = 10280. Both halves are
// equal, so byte order doesn't matter.
std::string Rgb16Png(const Pixels& pixels) {
  std::vector<std::uint8_t> rows;
  for (const Rgba& c : pixels.rgba)
    rows.insert(rows.end(), {c.r, c.r, c.g, c.g, c.b, c.b});
  return WritePng(pixels.width, pixels.height, PNG_COLOR_TYPE_RGB, 16, rows,
                  static_cast<std::size_t>(pixels.width) * 6);
}

// Ink amounts are stored as given, 255 being full ink, unlike in CmykJpeg. The file is complete
// only after TIFFClose.
void WriteCmykTiff(const std::string& path, int width, int height,
                   const std::array<std::array<std::uint8_t, 4>, 4>& cmyk) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr)
    throw std::runtime_error("cannot write " + path);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      std::copy_n(cmyk[(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)].begin(), 4,
                  row.begin() + x * 4);
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  TIFFClose(tiff);
}

std::string Bmp32(const Pixels& pixels) {
  const std::uint32_t imageBytes = static_cast<std::uint32_t>(pixels.rgba.size() * 4);
  std::string out = "BM";
  // File size, then below it the offset of the pixels, past the 14-byte file header and the
  // 40-byte info header. A 64 x 48 picture makes 54 + 12288 = 12342 bytes.
  Put32(out, 14 + 40 + imageBytes);
  Put32(out, 0);
  Put32(out, 14 + 40);
  Put32(out, 40);  // BITMAPINFOHEADER
  Put32(out, pixels.width);
  Put32(out, pixels.height);  // bottom row first
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // BI_RGB
  Put32(out, imageBytes);
  Put32(out, 3780);  // 96 dpi in pixels per metre
  Put32(out, 3780);
  Put32(out, 0);
  Put32(out, 0);
  // Four-byte pixels already meet BMP's rule that rows are a multiple of four bytes, so no padding
  // follows a row.
  for (int y = pixels.height - 1; y >= 0; --y) {
    for (int x = 0; x < pixels.width; ++x) {
      const Rgba& c = pixels.at(x, y);
      out += {static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r), '\0'};
    }
  }
  return out;
}

// Visible pixels survive exactly, but libwebp's default settings may change the colour beneath
// fully transparent ones.
std::string LosslessWebp(const Pixels& pixels) {
  std::vector<std::uint8_t> rgba;
  for (const Rgba& c : pixels.rgba)
    rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(rgba.data(), pixels.width, pixels.height, pixels.width * 4, &encoded);
  std::string out(reinterpret_cast<char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

std::string AnimatedGif(const Pixels& first, Rgba second) {
  std::map<std::uint32_t, std::uint8_t> palette;
  std::vector<Rgba> colours;
  // Gives a colour its index on first sight and the same one afterwards. Red, green, blue, white
  // and then black as the second frame get 0 to 4.
  auto index = [&](Rgba c) {
    const auto [it, added] = palette.emplace(Key(c), static_cast<std::uint8_t>(colours.size()));
    if (added)
      colours.push_back(c);
    return it->second;
  };
  std::vector<std::uint8_t> frame1, frame2;
  for (const Rgba& c : first.rgba)
    frame1.push_back(index(c));
  frame2.assign(first.rgba.size(), index(second));
  if (colours.size() > 8)
    throw std::runtime_error("at most 8 colours");
  // The header declares 8 colours, so 24 palette bytes must follow even when fewer are used; a
  // reader would otherwise take later bytes as colours.
  colours.resize(8);

  std::string out = "GIF89a";
  Put16(out, first.width);
  Put16(out, first.height);
  out += {'\xF2', '\0', '\0'};  // a global palette of 8 colours
  for (const Rgba& c : colours)
    out += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);  // loops for ever
  for (const auto* frame : {&frame1, &frame2}) {
    out += std::string("\x21\xF9\x04\0\x0A\0\0\0", 8);  // a tenth of a second each
    out.push_back('\x2C');
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, first.width);
    Put16(out, first.height);
    // No local palette and no interlacing, so both frames use the global palette.
    out.push_back('\0');
    out += GifLzw(*frame);
  }
  out.push_back('\x3B');
  return out;
}

// Alpha is dropped. A single newline after 255 separates the header from the binary samples.
std::string Ppm(const Pixels& pixels) {
  std::string out =
      "P6\n" + std::to_string(pixels.width) + " " + std::to_string(pixels.height) + "\n255\n";
  for (const Rgba& c : pixels.rgba)
    out += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
  return out;
}

}  // namespace quillet_test

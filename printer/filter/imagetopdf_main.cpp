// quillet-imagetopdf: the PDF printer's CUPS filter for pictures.
//
//   quillet-imagetopdf job-id user title copies options [file]
//
// Puts the picture in `file` (or on standard input) on one page of the job's sheet and writes
// the PDF to standard output: a JPEG as its own bytes, any other pixel format that gdk-pixbuf
// reads decoded losslessly, an SVG drawing as vectors (see picture_pdf.h). The picture keeps its
// own size (by the resolution its file records, else 96 dpi) when that fits inside the margins,
// else it is scaled down to fit; it is centred either way, and turned as its EXIF orientation
// says. The sheet comes from the job's options and the queue's PPD (page_geometry.h); the
// margins are the job's page-left, page-right, page-top and page-bottom options, none by
// default. Messages go to standard error in the form CUPS reads ("ERROR: ...", "INFO: ...").
//
// Ways the filter ends:
//   0  the picture is in the PDF on standard output
//   1  wrong arguments, an unusable sheet or margin, an unreadable input, a file that is not a
//      picture any loader reads (or is broken or too large), or a PDF that could not be made or
//      written (the reason is on standard error; standard output then holds no PDF, or one cut
//      short)
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errno_reason.h"
#include "jpeg_header.h"
#include "page_geometry.h"
#include "picture_pdf.h"
#include "raster_picture.h"
#include "svg_picture.h"

namespace {

using quillet_printer::JpegHeader;
using quillet_printer::PageGeometry;
using quillet_printer::PicturePdf;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;

// The largest picture file read, so that a runaway input cannot take all memory.
constexpr std::size_t MAX_INPUT_BYTES = std::size_t{1} << 30;
constexpr std::size_t READ_PIECE_BYTES = 1 << 20;

// A message line for CUPS: "<LEVEL>: quillet-imagetopdf: <text>".
void Message(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s: quillet-imagetopdf: %s\n", level, text.c_str());
}

bool WriteOut(const unsigned char* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

// Reads the whole of `fd` into `data`.
bool ReadAll(int fd, std::string& data, std::string& error) {
  for (;;) {
    const std::size_t used = data.size();
    if (used >= MAX_INPUT_BYTES) {
      error = "the picture file is larger than " + std::to_string(MAX_INPUT_BYTES >> 20) + " MiB";
      return false;
    }
    data.resize(used + READ_PIECE_BYTES);
    const ssize_t got = ::read(fd, data.data() + used, READ_PIECE_BYTES);
    if (got < 0 && errno == EINTR) {
      data.resize(used);
      continue;
    }
    if (got < 0) {
      data.resize(used);
      error = quillet_common::SystemError("cannot read the picture");
      return false;
    }
    data.resize(used + static_cast<std::size_t>(got));
    if (got == 0)
      return true;
  }
}

// Whether the JPEG's own bytes can be the PDF's image: baseline or progressive 8-bit data of
// one, three or four components, as every PDF reader's DCT decoder takes them.
bool EmbeddableJpeg(const JpegHeader& header) {
  return header.precision == 8 &&
         (header.components == 1 || header.components == 3 || header.components == 4);
}

// A private copy of a picture that came on standard input, for the loaders that read files;
// removed when it goes out of scope.
class TemporaryCopy {
 public:
  ~TemporaryCopy() {
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  bool Write(const std::string& data, std::string& error) {
    const char* folder = std::getenv("TMPDIR");  // CUPS gives each filter its own
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/quillet-picture-XXXXXX";
    const int fd = ::mkstemp(path.data());  // mode 0600
    if (fd < 0) {
      error = quillet_common::SystemError("cannot make a copy of the picture in '" + path + "'");
      return false;
    }
    path_ = path;
    bool written = true;
    for (std::size_t at = 0; written && at < data.size();) {
      const ssize_t put = ::write(fd, data.data() + at, data.size() - at);
      if (put < 0 && errno == EINTR)
        continue;
      written = put > 0;
      at += written ? static_cast<std::size_t>(put) : 0;
    }
    if (!written)
      error = quillet_common::SystemError("cannot make a copy of the picture");
    ::close(fd);
    return written;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Draws the picture held in `data` (the file at `path`, or standard input when that is null)
// on the page, the way its format asks.
bool DrawPicture(const std::string& data, const char* path, PicturePdf& pdf,
                 std::string& description, std::string& error) {
  if (quillet_printer::LooksLikeSvg(data, std::getenv("CONTENT_TYPE"))) {
    const auto svg = quillet_printer::SvgPicture::Read(data, error);
    description = "an SVG drawing";
    return svg && pdf.DrawSvg(*svg, error);
  }
  if (quillet_printer::LooksLikeJpeg(data)) {
    JpegHeader header;
    if (!quillet_printer::ReadJpegHeader(data, header, error))
      return false;
    if (!header.complete) {
      error = "the JPEG file is cut short";
      return false;
    }
    if (EmbeddableJpeg(header)) {
      description = "a JPEG of " + std::to_string(header.width) + "x" +
                    std::to_string(header.height) + " pixels, embedded as it is";
      return pdf.DrawJpeg(data, header, error);
    }
  }
  TemporaryCopy copy;
  if (path == nullptr && !copy.Write(data, error))
    return false;
  quillet_printer::RasterPicture picture;
  if (!quillet_printer::DecodeRasterPicture(path != nullptr ? path : copy.path(), picture, error))
    return false;
  description = "a picture of " + std::to_string(static_cast<int>(picture.geometry.width)) + "x" +
                std::to_string(static_cast<int>(picture.geometry.height)) + " pixels";
  return pdf.DrawPixels(picture.surface.get(), picture.geometry, error);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a write error, not a silent death
  if (argc != 6 && argc != 7) {
    Message("ERROR", "usage: quillet-imagetopdf job-id user title copies options [file]");
    return EXIT_FAILED;  // EXIT POINT
  }
  const quillet_printer::JobOptions options(argv[5]);
  PageGeometry sheet;
  std::string error;
  if (!quillet_printer::JobPageGeometry(std::getenv("PPD"), options.count(), options.options(),
                                        sheet, error, 0.0)) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }

  int input = STDIN_FILENO;
  if (argc == 7) {
    input = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      Message("ERROR", quillet_common::SystemError(std::string("cannot open '") + argv[6] + "'"));
      return EXIT_FAILED;  // EXIT POINT
    }
  }
  std::string data;
  const bool read = ReadAll(input, data, error);
  if (input != STDIN_FILENO)
    ::close(input);
  if (!read) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }
  if (data.empty()) {
    Message("ERROR", "the picture file is empty");
    return EXIT_FAILED;  // EXIT POINT
  }

  auto pdf = PicturePdf::Create(sheet, argv[3], WriteOut, error);
  if (!pdf) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }
  std::string description;
  bool done = DrawPicture(data, argc == 7 ? argv[6] : nullptr, *pdf, description, error) &&
              pdf->Finish(error);
  if (done && std::fflush(stdout) != 0) {
    done = false;
    error = quillet_common::SystemError("cannot write the PDF");
  }
  if (!done) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }
  Message("INFO", "one page with " + description);
  return EXIT_DONE;  // EXIT POINT
}

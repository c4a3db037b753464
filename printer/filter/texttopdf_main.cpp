// quillet-texttopdf: the PDF printer's CUPS filter for plain text.
//
//   quillet-texttopdf job-id user title copies options [file]
//
// Typesets the text of `file` (or of standard input) as a text editor prints it and writes the
// PDF to standard output. The sheet and the margins come from the job's options and the queue's
// PPD (the PPD variable), see page_geometry.h; the typesetting is described in pdf_typesetter.h
// and the reading of the text in text_reader.h. Messages go to standard error in the form CUPS
// reads ("ERROR: ...", "INFO: ...").
//
// Ways the filter ends:
//   0  the whole text is in the PDF on standard output
//   1  wrong arguments, an unusable sheet or margin, an unreadable input, no installed font, or a
//      PDF that could not be made or written (the reason is on standard error; standard output
//      then holds no PDF, or one cut short)
#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errno_reason.h"
#include "page_geometry.h"
#include "pdf_typesetter.h"
#include "text_reader.h"

namespace {

using quillet_printer::JobPageGeometry;
using quillet_printer::PageGeometry;
using quillet_printer::PdfTypesetter;
using quillet_printer::TextReader;

constexpr int EXIT_DONE = 0;
constexpr int EXIT_FAILED = 1;

// A message line for CUPS: "<LEVEL>: quillet-texttopdf: <text>".
void Message(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s: quillet-texttopdf: %s\n", level, text.c_str());
}

// Standard output's buffer: Cairo hands the PDF on in many small pieces.
constexpr std::size_t OUTPUT_BUFFER_BYTES = 64 * 1024;

// Writes a piece of the PDF to standard output.
bool WriteOut(const unsigned char* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

// Feeds every line and page break of the text to the typesetter, in order.
bool Typeset(TextReader& reader, PdfTypesetter& typesetter, std::string& error) {
  std::string line;
  for (;;) {
    switch (reader.Next(line)) {
      case TextReader::Item::LINE:
        typesetter.AddLine(line);
        break;
      case TextReader::Item::PAGE_BREAK:
        typesetter.BreakPage();
        break;
      case TextReader::Item::END:
        return typesetter.Finish(error);
      case TextReader::Item::FAILED:
        error = reader.error();
        return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a write error, not a silent death
  if (argc != 6 && argc != 7) {
    Message("ERROR", "usage: quillet-texttopdf job-id user title copies options [file]");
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

  const quillet_printer::JobOptions options(argv[5]);
  PageGeometry geometry;
  std::string error;
  if (!JobPageGeometry(std::getenv("PPD"), options.count(), options.options(), geometry, error)) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }

  // Before the first piece of the PDF: a stream's buffer may only be set before its first use.
  std::setvbuf(stdout, nullptr, _IOFBF, OUTPUT_BUFFER_BYTES);
  auto typesetter = PdfTypesetter::Create(geometry, argv[3], WriteOut, error);
  if (!typesetter) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }
  TextReader reader(input);
  bool done = Typeset(reader, *typesetter, error);
  if (done && std::fflush(stdout) != 0) {
    done = false;
    error = quillet_common::SystemError("cannot write the PDF");
  }
  if (input != STDIN_FILENO)
    ::close(input);
  if (!done) {
    Message("ERROR", error);
    return EXIT_FAILED;  // EXIT POINT
  }
  Message("DEBUG", std::to_string(typesetter->asciiLines()) + " line(s) drawn without a layout");
  Message("INFO", std::to_string(typesetter->pages()) + " page(s) of text");
  return EXIT_DONE;  // EXIT POINT
}

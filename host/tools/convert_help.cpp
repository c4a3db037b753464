/*
 * Holds the fixed help text that explains methods, input, output, paper, printer and exit status;
 * nothing is computed here, so it must be kept in step by hand with MethodForType, ApplyOptions
 * and the planning functions.
 */
#include "convert_help.h"

namespace quillet_host::convert {

// The header's extern declaration gives this constant external linkage; without that include a
// const at namespace scope would be private to its source file. The raw string starts with a line
// break, so the text opens with an empty line, and it ends at the first closing parenthesis
// followed by a double quote, which the text itself therefore must not contain.
const char* const kHelpFooter = R"(
How the document is printed (--method):
  auto      the default: batch for the types the PDF printer converts itself (PDF,
            PostScript, images, plain text), launch for any other type; with
            --config the default is the file's printing-method (launch if it has none)
  batch     the PDF printer converts the input file itself
  launch    the application that prints the file's type (an office suite for office
            documents) prints it to the PDF printer
  external  prints nothing: waits for a job that another program prints to the
            printer's queue (e.g. lp -d QUEUE file) and writes its PDF
  none      the same as external
  With external and none, INPUT is left out and -o names the PDF.

Input and output:
  INPUT '-' reads the document from standard input; '-o -' writes the PDF to standard
  output (all messages go to standard error). Without -o the PDF is INPUT's name with
  .pdf, beside it, and standard input's goes to standard output unless that is a
  terminal; '-o DIR/' puts it into DIR.

Paper:
  Without --paper, the machine's: PAPERSIZE, the paper file (PAPERCONF, else
  /etc/papersize), else the locale's (LC_PAPER); else the printer's own (Letter).

Printer:
  The printer is a CUPS queue of the print server that CUPS_SERVER names. A printer
  that is not there yet is installed only with --install, or for the default printer.
  --install alone installs the printer when it is missing, prints a test page and ends.

Exit status: 0 every PDF was written, 1 a conversion failed, 2 bad arguments or input
(nothing was started), 128+N interrupted by signal N.
)";

}  // namespace quillet_host::convert

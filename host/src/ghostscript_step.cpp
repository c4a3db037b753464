/*
 * Turns a set of wanted changes to a PDF into a single `gs` command line, runs it to its end under
 * a time limit and reports the outcome as true or a message. Small helpers quote text for
 * PostScript and for the output option, and cut Ghostscript's output down to one line. A PDF/A
 * also needs a colour profile and a file of definitions, both settled before the child starts.
 * Nothing is kept between calls, and the files written stay in place on return, whatever the
 * result.
 */
#include "ghostscript_step.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "common/posix/child_process.h"
#include "common/posix/program_search.h"

namespace quillet_host::detail {

namespace {

using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildStream;
using quillet_common::posix::RunResult;
using quillet_common::posix::SpawnRequest;

// Where Debian's Ghostscript keeps the colour profiles it ships.
constexpr const char* kProfileFolders[] = {"/usr/share/color/icc/ghostscript/",
                                           "/usr/share/ghostscript/iccprofiles/"};

// The first readable copy wins, in the order of the folders; empty when neither has one.
std::string ShippedProfile(const std::string& name) {
  for (const char* folder : kProfileFolders) {
    const std::string path = std::string(folder) + name;
    if (::access(path.c_str(), R_OK) == 0)
      return path;
  }
  return "";
}

// A PostScript string literal of `text`.
std::string PostScriptString(const std::string& text) {
  std::string literal = "(";
  for (char c : text) {
    // Unescaped, a lone parenthesis or a backslash in a path would change where the literal ends
    // or what it says: `a(b` becomes `(a\(b)`.
    if (c == '(' || c == ')' || c == '\\')
      literal += '\\';
    literal += c;
  }
  return literal + ")";
}

// The definitions that give a PDF/A its output intent: the colour profile it is made for.
std::string PdfaDefinitions(const std::string& profile, int components, const char* condition) {
  // The profile's stream and the intent are made before the catalog refers to them. `components`
  // becomes the stream's /N and has to match the profile: 1 for gray, 3 for RGB.
  return "[/_objdef {icc_PDFA} /type /stream /OBJ pdfmark\n"
         "[{icc_PDFA} <</N " +
         std::to_string(components) +
         ">> /PUT pdfmark\n"
         "[{icc_PDFA} " +
         PostScriptString(profile) +
         " (r) file /PUT pdfmark\n"
         "[/_objdef {OutputIntent_PDFA} /type /dict /OBJ pdfmark\n"
         "[{OutputIntent_PDFA} <</Type /OutputIntent /S /GTS_PDFA1 /DestOutputProfile "
         "{icc_PDFA} /OutputConditionIdentifier " +
         PostScriptString(condition) +
         ">> /PUT pdfmark\n"
         "[{Catalog} <</OutputIntents [ {OutputIntent_PDFA} ]>> /PUT pdfmark\n";
}

// Ghostscript reads a '%' in the output file's name as a page number's format.
std::string OutputFileArgument(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    // Doubled, the sign stands for itself: `50%.pdf` is passed as `50%%.pdf`.
    if (c == '%')
      escaped += '%';
    escaped += c;
  }
  return "-sOutputFile=" + escaped;
}

// The last line Ghostscript wrote, for the message.
std::string LastLine(const std::string& text) {
  // Line ends at the close of the text are skipped first. For "a\nbc\n", `end` is 3 and `begin` is
  // 1, so two characters from index 2 are taken: "bc".
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos)
    return "";
  const std::size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

}  // namespace

std::string GhostscriptStepName(const GhostscriptPass& pass) {
  std::string name;
  // The plus sign goes only between parts, so pdfa with embedStandardFonts gives
  // "pdfa+embed-standard-fonts", and a pass that asks for nothing gives an empty name.
  const auto add = [&name](bool asked, const char* part) {
    if (!asked)
      return;
    if (!name.empty())
      name += '+';
    name += part;
  };
  add(pass.pdfa, "pdfa");
  add(pass.grayscale, "grayscale");
  add(pass.embedStandardFonts, "embed-standard-fonts");
  return name;
}

bool RunGhostscript(const std::string& in, const std::string& out,
                    const std::string& definitionsPath, const GhostscriptPass& pass,
                    std::chrono::milliseconds limit, std::string& error) {
  const std::string gs = quillet_common::posix::ResolveProgram("gs");
  if (gs.empty()) {
    error = "Ghostscript ('gs') is not installed (Debian: ghostscript)";
    return false;
  }
  SpawnRequest request;
  request.program = gs;
  // Without -dBATCH and -dNOPAUSE, Ghostscript would wait for input after a page or at the end of
  // the files.
  request.argv = {"gs",
                  "-dSAFER",
                  "-dBATCH",
                  "-dNOPAUSE",
                  "-dQUIET",
                  "-sDEVICE=pdfwrite",
                  "-dAutoRotatePages=/None",
                  OutputFileArgument(out)};
  std::vector<std::string>& args = request.argv;
  if (pass.grayscale) {
    args.push_back("-sColorConversionStrategy=Gray");
    args.push_back("-dProcessColorModel=/DeviceGray");
  }
  std::string definitions;
  if (pass.pdfa) {
    // Gray and PDF/A together need the gray profile, so that the output intent agrees with the
    // converted colours.
    const std::string profile = ShippedProfile(pass.grayscale ? "sgray.icc" : "srgb.icc");
    if (profile.empty()) {
      error = "the colour profile that Ghostscript ships for PDF/A is not installed";
      return false;
    }
    definitions = definitionsPath;
    std::ofstream file(definitions, std::ios::binary | std::ios::trunc);
    file << PdfaDefinitions(profile, pass.grayscale ? 1 : 3, pass.grayscale ? "sGray" : "sRGB");
    // A failed open leaves the stream failed too, so this one test covers opening and writing.
    if (!file.flush()) {
      error = "cannot write '" + definitions + "'";
      return false;
    }
    args.push_back("-dPDFA=2");
    // Policy 1 leaves out what PDF/A does not allow and carries on, rather than giving up the
    // conformance or the run.
    args.push_back("-dPDFACompatibilityPolicy=1");
    // With gray, the strategy has been set above already.
    if (!pass.grayscale)
      args.push_back("-sColorConversionStrategy=RGB");
    // The definitions open the profile from PostScript, which -dSAFER refuses for a path that has
    // not been permitted.
    args.push_back("--permit-file-read=" + profile);
  }
  if (pass.embedStandardFonts || pass.pdfa) {
    // The standard fonts too, from Ghostscript's own look-alikes of them.
    args.push_back("-dEmbedAllFonts=true");
    args.push_back("-dSubsetFonts=true");
    // By default the standard fonts are on the NeverEmbed list, which overrules -dEmbedAllFonts;
    // emptying it lets them in.
    args.push_back("-c");
    args.push_back("<</NeverEmbed []>> setdistillerparams");
  }
  // Ends the PostScript that -c began; otherwise the file names after it would be run as code.
  args.push_back("-f");
  if (!definitions.empty())
    args.push_back(definitions);
  // Files are processed in the order given, so the input comes after the definitions.
  args.push_back(in);
  request.output = ChildStream::Pipe;
  // Both streams share one pipe, so the last line is found whichever of them it was written to.
  request.error = ChildStream::Output;
  request.group = ChildGroup::Own;

  const RunResult run = quillet_common::posix::RunToEnd(std::move(request), limit);
  if (run.startError != 0) {
    error = "cannot start Ghostscript";
    return false;
  }
  if (run.timedOut) {
    // Whole seconds, rounded down: a limit of 1500 ms reads as 1 s.
    error = "Ghostscript did not finish within " + std::to_string(limit.count() / 1000) + " s";
    return false;
  }
  if (!run.Succeeded()) {
    const std::string said = LastLine(run.output);
    error = "Ghostscript failed" +
            (WIFEXITED(run.waitStatus)
                 ? " (exit status " + std::to_string(WEXITSTATUS(run.waitStatus)) + ")"
                 : std::string(" (killed by a signal)")) +
            (said.empty() ? "" : ": " + said);
    return false;
  }
  // A successful exit status alone does not show that there is a file to read.
  if (::access(out.c_str(), R_OK) != 0) {
    error = "Ghostscript wrote no PDF";
    return false;
  }
  return true;
}

}  // namespace quillet_host::detail

// FinishPdf and MergePdfs: what the host does to a PDF after the print, each step writing a file
// of a private folder beside the PDF, which is replaced only by the last step's whole result.
#include "after_print.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "ghostscript_step.h"
#include "pdf_edits.h"
#include "step_folder.h"
#include "text_links.h"

namespace quillet_host {

namespace {

// Compares field by field, so a field added to Permissions must be added here too. Otherwise a
// request that changes only that field would count as having default permissions, and both
// HasAfterPrintSteps and CheckAfterPrintSteps would miss it.
bool operator==(const Permissions& a, const Permissions& b) {
  return a.print == b.print && a.printHighResolution == b.printHighResolution &&
         a.modify == b.modify && a.copy == b.copy && a.annotate == b.annotate &&
         a.fillForms == b.fillForms && a.assemble == b.assemble &&
         a.accessibility == b.accessibility;
}

StepsResult Failed(std::string step, std::string message) {
  return StepsResult{false, std::move(step), std::move(message)};
}

bool HasInformation(const ConversionRequest& r) {
  return !r.title.empty() || !r.author.empty() || !r.subject.empty() || !r.keywords.empty();
}

// One password of either kind is enough: an owner password alone also makes the PDF encrypted.
bool Encrypts(const ConversionRequest& r) {
  return !r.userPassword.empty() || !r.ownerPassword.empty();
}

// Falls back to the path as given when it cannot be made absolute, so the error then comes from
// the step that uses it.
std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// The steps in their order; the file that holds the result so far moves from one to the next.
StepsResult RunSteps(const std::string& pdf, const ConversionRequest& r,
                     const RunOptions& options) {
  detail::StepFolder folder;
  std::string error;
  if (!folder.Make(pdf, error))
    return Failed("preparing", error);
  // The caller's PDF is only the first input. Each step writes to a new name from next() and moves
  // `current` on after it has worked, so no step reads the file it is writing.
  std::string current = pdf;
  int written = 0;
  // Numbers only the steps that run: with grayscale and linearize alone, Ghostscript writes
  // step-1.pdf and the final form is step-2.pdf.
  const auto next = [&folder, &written] {
    return folder.File("step-" + std::to_string(++written) + ".pdf");
  };

  // Links, page ranges and information share one rewrite. The links are looked for first, in the
  // document with all its pages, before EditDocument gets the ranges.
  if (r.convertHyperlinks || !r.pageRanges.empty() || HasInformation(r)) {
    detail::DocumentEdits edits;
    if (r.convertHyperlinks &&
        !detail::FindTextLinks(current, options.stepTimeLimit, edits.links, error))
      return Failed("hyperlinks", error);
    edits.pageRanges = r.pageRanges;
    edits.title = r.title;
    edits.author = r.author;
    edits.subject = r.subject;
    edits.keywords = r.keywords;
    const std::string out = next();
    // Filled in by EditDocument, since one call covers several kinds of edit and only it can tell
    // which one failed.
    std::string step;
    if (!detail::EditDocument(current, out, edits, step, error))
      return Failed(step, error);
    current = out;
  }

  // Ghostscript after the edits, so that a PDF/A's identification tells the information set
  // above and its links are kept as PDF/A wants them.
  const detail::GhostscriptPass pass{r.pdfa, r.colorsToGrayscale, r.embedStandardFonts};
  if (pass.pdfa || pass.grayscale || pass.embedStandardFonts) {
    const std::string out = next();
    if (!detail::RunGhostscript(current, out, folder.File("pdfa-definitions.ps"), pass,
                                options.stepTimeLimit, error))
      return Failed(detail::GhostscriptStepName(pass), error);
    current = out;
  }

  // Comes last because a later rewrite would undo the linearized layout, and because the steps
  // before it are given no password to open an encrypted file with. Both forms are made in one
  // write; if both were asked for, a failure is reported as "encryption".
  if (Encrypts(r) || r.linearize) {
    detail::FinalForm form;
    form.encrypt = Encrypts(r);
    form.userPassword = r.userPassword;
    form.ownerPassword = r.ownerPassword;
    form.permissions = r.permissions;
    form.linearize = r.linearize;
    const std::string out = next();
    if (!detail::WriteFinalForm(current, out, form, error))
      return Failed(form.encrypt ? "encryption" : "linearize", error);
    current = out;
  }

  if (current != pdf && !folder.ReplaceWith(current, pdf, error))
    return Failed("replacing", error);
  return StepsResult{};
}

}  // namespace

bool HasAfterPrintSteps(const ConversionRequest& r) noexcept {
  // Must name every setting that RunSteps acts on: FinishPdf returns success without running
  // anything when this is false.
  return HasInformation(r) || Encrypts(r) || !(r.permissions == Permissions{}) || r.linearize ||
         !r.pageRanges.empty() || r.pdfa || r.colorsToGrayscale || r.embedStandardFonts ||
         r.convertHyperlinks;
}

StepsResult FinishPdf(const std::string& pdf, const ConversionRequest& request,
                      const RunOptions& options) noexcept {
  // The function is noexcept, so an exception that got out, such as std::bad_alloc, would end the
  // whole program; here it becomes a failed result.
  try {
    std::string error;
    if (!detail::CheckAfterPrintSteps(request, error))
      return Failed("checking", error);
    if (!HasAfterPrintSteps(request))
      return StepsResult{};
    return RunSteps(AbsolutePath(pdf), request, options);
  } catch (const std::exception& e) {
    return Failed("internal", e.what());
  }
}

StepsResult MergePdfs(const std::vector<MergePart>& parts, const std::string& output) noexcept {
  try {
    if (parts.empty())
      return Failed("merge", "no PDF to merge");
    detail::StepFolder folder;
    std::string error;
    const std::string target = AbsolutePath(output);
    if (!folder.Make(target, error))
      return Failed("merge", error);
    const std::string merged = folder.File("merged.pdf");
    // The merge is complete in the folder before the target is touched, so `output` may also be
    // one of the parts.
    if (!detail::MergeDocuments(parts, merged, error) || !folder.ReplaceWith(merged, target, error))
      return Failed("merge", error);
    return StepsResult{};
  } catch (const std::exception& e) {
    return Failed("merge", e.what());
  }
}

namespace detail {

// Stops at the first rule broken, and `error` is set only then.
bool CheckAfterPrintSteps(const ConversionRequest& r, std::string& error) {
  // The record's own three flags still reach the driver with the PDF in memory; the host's
  // other steps need a file.
  ConversionRequest hostOnly = r;
  // With the PDF in memory, grayscale alone therefore passes, while grayscale with a title is
  // refused.
  hostOnly.colorsToGrayscale = hostOnly.embedStandardFonts = hostOnly.convertHyperlinks = false;
  if (r.outputInMemory && HasAfterPrintSteps(hostOnly)) {
    error = "the steps after the print need the PDF in a file, not in memory";
    return false;
  }
  if (r.pdfa && Encrypts(r)) {
    error = "a PDF/A cannot be encrypted: leave out either the PDF/A or the passwords";
    return false;
  }
  if (!(r.permissions == Permissions{}) && !Encrypts(r)) {
    error = "permissions take effect only in an encrypted PDF: give a password too";
    return false;
  }
  for (const auto& [first, last] : r.pageRanges) {
    // {3, 0} means page 3 to the end and {3, 3} a single page; {0, 4} and {5, 2} are refused.
    // Ranges are not compared with each other or with the document's page count here.
    if (first < 1 || (last != 0 && last < first)) {
      error = "the page range " + std::to_string(first) + "-" + std::to_string(last) +
              " names no pages";
      return false;
    }
  }
  for (const std::string* text :
       {&r.title, &r.author, &r.subject, &r.keywords, &r.userPassword, &r.ownerPassword}) {
    // A std::string can hold a 0 byte, but a C string ends at it: a password of "ab", a 0 byte and
    // "cd" would be read there as just "ab".
    if (text->find('\0') != std::string::npos) {
      error = "a text of the steps after the print holds a 0 byte";
      return false;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace quillet_host

/*
 * Checks the options for the steps after the print and copies them into the conversion request.
 * ApplyAfterPrintOptions goes through them in a fixed order and returns the first problem, leaving
 * in the request what it had set by then. The passwords come first because the checks of
 * permissions and PDF/A look at them. Options that were not given leave the request's values
 * alone, so those act as defaults.
 */
#include "after_print_options.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillet_host::convert {

namespace {

// The whole text must be a number from 1 up: "", "0", "-3", "3x" and a value too large for 32 bits
// all give nullopt.
std::optional<std::int32_t> PageNumber(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1)
    return std::nullopt;
  return value;
}

// A password from one of its three sources, or nullopt when none was given.
std::optional<Problem> ReadPassword(const Given& g, const std::string& given,
                                    const std::string& file, const std::string& variable,
                                    const char* option, std::string& password) {
  // Whether an option was given is asked by name, not by an empty text, so that an empty password
  // reaches the check below instead of passing for none.
  if (g.Has(std::string("--") + option)) {
    password = given;
  } else if (g.Has(std::string("--") + option + "-file")) {
    std::ifstream in(file, std::ios::binary);
    // Only the first line counts. An empty file fails here, while a file with an empty first line
    // gets the message about an empty password.
    if (!in || !std::getline(in, password))
      return Problem{std::string("--") + option + "-file: cannot read a line from '" + file + "'"};
    // getline removes the "\n" only, so a file with CRLF line ends would otherwise add a "\r" to
    // the password.
    if (!password.empty() && password.back() == '\r')
      password.pop_back();
  } else if (g.Has(std::string("--") + option + "-env")) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr)
      return Usage(std::string("--") + option + "-env: the variable '" + variable + "' is not set");
    password = value;
  } else {
    // No source was given: `password` keeps the value it came with, and nullopt here, as at the
    // end, means no problem.
    return std::nullopt;
  }
  // An empty password means "no encryption" to the code below, so accepting one would leave the
  // PDF open without a word.
  if (password.empty())
    return Usage(std::string("--") + option + ": the password is empty");
  if (password.find('\0') != std::string::npos)
    return Usage(std::string("--") + option + ": the password holds a 0 byte");
  return std::nullopt;
}

}  // namespace

// "1-3,5,8-" gives {1,3}, {5,5}, {8,0}. Ranges stay in the order written and are neither sorted
// nor merged.
std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> ParsePageRanges(
    const std::string& text) {
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::size_t dash = item.find('-');
    if (dash == std::string::npos) {
      const auto page = PageNumber(item);
      if (!page)
        return std::nullopt;
      ranges.emplace_back(*page, *page);
      continue;
    }
    const auto first = PageNumber(std::string_view(item).substr(0, dash));
    const std::string_view rest = std::string_view(item).substr(dash + 1);
    // The 0 for "to the end" comes only from an empty end such as "8-"; a written "5-0" is refused
    // by PageNumber.
    const auto last = rest.empty() ? std::optional<std::int32_t>(0) : PageNumber(rest);
    if (!first || !last || (*last != 0 && *last < *first))
      return std::nullopt;
    ranges.emplace_back(*first, *last);
  }
  // getline yields no empty item after a final comma, so "1,2," has to be caught here; an empty
  // item elsewhere, as in "1,,3", already failed in PageNumber. The test for empty ranges must
  // stand first, as back() needs a text that is not empty.
  if (ranges.empty() || text.back() == ',')
    return std::nullopt;
  return ranges;
}

std::optional<quillet_host::Permissions> ParsePermissions(const std::string& text) {
  quillet_host::Permissions allowed{false, false, false, false, false, false, false, false};
  // "none" counts only when it stands alone; in a list such as "none,print" it is an unknown name.
  if (text == "none")
    return allowed;
  std::stringstream in(text);
  std::string name;
  bool any = false;
  while (std::getline(in, name, ',')) {
    any = true;
    if (name == "print") {
      // Full printing needs both flags; "print-low" sets the first alone. Names only ever add
      // rights, so their order and repeats do not matter.
      allowed.print = allowed.printHighResolution = true;
    } else if (name == "print-low") {
      allowed.print = true;
    } else if (name == "modify") {
      allowed.modify = true;
    } else if (name == "copy") {
      allowed.copy = true;
    } else if (name == "annotate") {
      allowed.annotate = true;
    } else if (name == "form") {
      allowed.fillForms = true;
    } else if (name == "assemble") {
      allowed.assemble = true;
    } else if (name == "accessibility") {
      allowed.accessibility = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any || text.back() == ',')
    return std::nullopt;
  return allowed;
}

std::optional<Problem> ApplyAfterPrintOptions(const Given& g, quillet_host::ConversionRequest& r) {
  const std::pair<const char*, std::string*> texts[] = {{"--title", &r.title},
                                                        {"--author", &r.author},
                                                        {"--subject", &r.subject},
                                                        {"--keywords", &r.keywords}};
  // Must keep the same order as `texts`, since the loop pairs the two tables by index.
  const std::pair<const char*, const std::string*> given[] = {{"--title", &g.title},
                                                              {"--author", &g.author},
                                                              {"--subject", &g.subject},
                                                              {"--keywords", &g.keywords}};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (!g.Has(texts[i].first))
      continue;
    if (given[i].second->find('\0') != std::string::npos)
      return Usage(std::string(texts[i].first) + ": the text holds a 0 byte");
    *texts[i].second = *given[i].second;
  }
  if (auto problem = ReadPassword(g, g.userPassword, g.userPasswordFile, g.userPasswordEnv,
                                  "user-password", r.userPassword))
    return problem;
  if (auto problem = ReadPassword(g, g.ownerPassword, g.ownerPasswordFile, g.ownerPasswordEnv,
                                  "owner-password", r.ownerPassword))
    return problem;
  // Looks at the request, not the options, so a password that was already in it counts too.
  const bool encrypted = !r.userPassword.empty() || !r.ownerPassword.empty();
  if (g.Has("--permissions")) {
    const auto permissions = ParsePermissions(g.permissions);
    if (!permissions) {
      return Usage("--permissions: cannot read '" + g.permissions +
                   "' (none, or a list of print, print-low, modify, copy, annotate, form, "
                   "assemble, accessibility)");
    }
    // With no owner password, or one equal to the user password, whoever can open the PDF also
    // holds the owner's rights.
    if (r.ownerPassword.empty() || r.ownerPassword == r.userPassword)
      return Usage(
          "--permissions: give an --owner-password other than the user password, or "
          "they bind nobody");
    r.permissions = *permissions;
  }
  if (g.Has("--pages")) {
    const auto ranges = ParsePageRanges(g.pages);
    if (!ranges) {
      return Usage("--pages: cannot read the page ranges '" + g.pages +
                   "' (such as 1-3,5,8-: pages from 1, a range's end not before its start)");
    }
    r.pageRanges = *ranges;
  }
  // These flags can only switch a step on: one already set in the request stays set when its
  // option is missing.
  r.linearize = r.linearize || g.linearize;
  r.pdfa = r.pdfa || g.pdfa;
  if (r.pdfa && encrypted)
    return Usage("--pdfa: a PDF/A cannot be encrypted: leave out the passwords or --pdfa");
  r.colorsToGrayscale = r.colorsToGrayscale || g.grayscale;
  r.embedStandardFonts = r.embedStandardFonts || g.embedStandardFonts;
  r.convertHyperlinks = r.convertHyperlinks || g.convertHyperlinks;
  return std::nullopt;
}

}  // namespace quillet_host::convert

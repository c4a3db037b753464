/*
 * Turns the command line into a Given through CLI11 and reports how that went. DefineOptions ties
 * each option to a field, ReadCommandLine parses and then records the long names of the options
 * that were given, and parse exceptions become a kind and a text instead of leaving the function.
 * JsonAsked works apart from this on the raw arguments, so it also answers when parsing fails.
 */
#include "convert_arguments.h"

#include <CLI/CLI.hpp>
#include <cstring>

#include "convert_help.h"

namespace quillet_host::convert {

namespace {

// Declares every option of the tool, each read into its field of `g`.
void DefineOptions(CLI::App& app, Given& g) {
  // CLI11 keeps references to the fields of `g` and fills them during the parse, so `g` must
  // outlive `app`'s use. Values such as the scale, timeout and job count are stored as text, so a
  // malformed number is not refused here.
  app.footer(kHelpFooter);
  app.set_version_flag("--version", std::string("quillet-convert ") + QUILLET_HOST_VERSION);
  app.add_option("INPUT", g.inputs, "document(s) to convert; '-' for standard input");
  app.add_option("-o,--output", g.output,
                 "the PDF to write, DIR/ for a folder, '-' for standard output (default: INPUT "
                 "with .pdf)");
  app.add_option("--printer", g.printer, "the PDF printer to print to (default: the Quillet one)");
  app.add_flag("--install", g.install,
               "install the printer if it is missing (alone: install it and end)");
  app.add_option("--method", g.method, "auto, batch, launch, external or none (default: auto)");
  app.add_option("--paper", g.paper,
                 "paper size: A4, Letter, Legal, any media name of the print system, or "
                 "WIDTHxHEIGHT with a unit, mm, cm, in or pt (default: the machine's paper)");
  app.add_option("--orientation", g.orientation, "portrait or landscape");
  app.add_option("--margins", g.margins, "margins (mm unless a unit follows): H,V or one value");
  auto* fit = app.add_flag("--fit", g.fit, "scale each page to fit the paper");
  auto* scale = app.add_option("--scale", g.scale, "scale pages to PCT percent");
  auto* grid = app.add_option("--grid", g.grid, "print ROWSxCOLS pages on each sheet");
  // CLI11 applies an exclusion in both directions, so each pair is named once. excludes() returns
  // the option it was called on: the first line bars --fit with --scale and with --grid, and the
  // second adds the pair that is left.
  fit->excludes(scale)->excludes(grid);
  scale->excludes(grid);
  app.add_option("--title", g.title, "the PDF's title (default: the document's name)");
  app.add_option("--author", g.author, "the PDF's author");
  app.add_option("--subject", g.subject, "the PDF's subject");
  app.add_option("--keywords", g.keywords, "the PDF's keywords");
  auto* user = app.add_option("--user-password", g.userPassword,
                              "encrypt (AES-256): the password that opens the PDF");
  auto* userFile = app.add_option("--user-password-file", g.userPasswordFile,
                                  "the same, read from the first line of FILE");
  auto* userEnv = app.add_option("--user-password-env", g.userPasswordEnv,
                                 "the same, read from the environment variable VAR");
  auto* owner = app.add_option("--owner-password", g.ownerPassword,
                               "encrypt (AES-256): the password that gives every right");
  auto* ownerFile = app.add_option("--owner-password-file", g.ownerPasswordFile,
                                   "the same, read from the first line of FILE");
  auto* ownerEnv = app.add_option("--owner-password-env", g.ownerPasswordEnv,
                                  "the same, read from the environment variable VAR");
  // At most one of the three sources may be given for each password; the user and owner passwords
  // do not exclude each other. ReadPassword relies on this, as it takes the first source it finds
  // and would silently pass over the others.
  user->excludes(userFile)->excludes(userEnv);
  userFile->excludes(userEnv);
  owner->excludes(ownerFile)->excludes(ownerEnv);
  ownerFile->excludes(ownerEnv);
  app.add_option("--permissions", g.permissions,
                 "what readers may do without the owner password: none, or a list of print, "
                 "print-low, modify, copy, annotate, form, assemble, accessibility");
  app.add_flag("--linearize", g.linearize, "write the PDF for viewing while it loads");
  app.add_flag("--merge", g.merge, "all inputs into the one PDF -o names, one bookmark each");
  app.add_option("--pages", g.pages, "keep only these pages: RANGES such as 1-3,5,8-");
  app.add_flag("--pdfa", g.pdfa, "write PDF/A-2b (through Ghostscript)");
  app.add_flag("--grayscale", g.grayscale, "turn every colour to gray (through Ghostscript)");
  app.add_flag("--embed-standard-fonts", g.embedStandardFonts,
               "embed the 14 standard fonts too (through Ghostscript)");
  app.add_flag("--convert-hyperlinks", g.convertHyperlinks, "make the addresses in the text links");
  app.add_option("--config", g.config, "start from this JSON configuration file");
  app.add_option("--module", g.module, "the QuilletModule program to run");
  app.add_option("--timeout", g.timeout, "cancel a conversion that takes longer (seconds)");
  app.add_option("-j,--jobs", g.jobs, "convert up to N documents at once (default: 1)");
  app.add_flag("--json", g.json, "print one JSON result object on standard output at the end");
  auto* quiet = app.add_flag("-q,--quiet", g.quiet, "show only warnings and errors");
  auto* verbose =
      app.add_flag("-v,--verbose", g.verbose, "show every step and the module's console");
  // Giving both is a parse error, so the two flags are never both set after a successful read.
  quiet->excludes(verbose);
}

// One line: CLI11's messages may hold line ends.
std::string OneLine(std::string text) {
  // Each line end becomes a space, and the trailing ones are then cut, so a message that ends in a
  // line break leaves no blank at its end.
  for (char& c : text) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

}  // namespace

ReadArguments ReadCommandLine(int argc, char** argv) {
  ReadArguments read;
  CLI::App app{"Converts documents to PDF by printing them to the Quillet PDF printer.",
               "quillet-convert"};
  // The options write straight into `read.given`, which is declared before `app` and so outlives
  // it.
  DefineOptions(app, read.given);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports --help and --version by exceptions derived from ParseError. These two handlers
    // must stand before the general one, or a request for help would come out as misuse.
    read.kind = ReadArguments::Kind::Help;
    read.text = app.help();
    return read;
  } catch (const CLI::CallForVersion& e) {
    read.kind = ReadArguments::Kind::Version;
    // The exception's message is the version text set in DefineOptions; it has no line end of its
    // own.
    read.text = std::string(e.what()) + "\n";
    return read;
  } catch (const CLI::ParseError& e) {
    // Returns before the names are collected: `named` is filled only for Kind::Read, and the
    // fields may hold just part of the arguments.
    read.kind = ReadArguments::Kind::Misused;
    read.text = OneLine(e.what());
    return read;
  }
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0)
      continue;
    // Has() looks for long names, so "-o x" is recorded as "--output". CLI11 gives long names
    // without their dashes, which are put back here. INPUT is positional and has no long name, so
    // it adds nothing; look at `inputs` for it.
    for (const std::string& name : option->get_lnames())
      read.given.named.insert("--" + name);
  }
  read.kind = ReadArguments::Kind::Read;
  return read;
}

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // What follows "--" is positional, so in "-- --json" the last word is an input's name and not
    // the option.
    if (std::strcmp(argv[i], "--") == 0)
      return false;
    if (std::strcmp(argv[i], "--json") == 0)
      return true;
  }
  return false;
}

}  // namespace quillet_host::convert

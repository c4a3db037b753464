// OfficeUnoClient: one connection to a warm office suite over its component bridge, and the one
// thing done through it: a document turned into a PDF.
//
// The suite listens on a named pipe (--accept=pipe,name=<name>;urp;StarOffice.ComponentContext).
// A document is loaded hidden and read-only with its macros never run, exported to PDF with the
// filter of the component that opened it (keeping links and bookmarks, without notes), and
// closed. Every failure of the bridge (an exception of the suite, a connection that went away)
// comes back as a value with its reason; no exception leaves this class.
#pragma once

#include <memory>
#include <string>

namespace quillet_printer {

class OfficeUnoClient {
 public:
  OfficeUnoClient();
  ~OfficeUnoClient();
  OfficeUnoClient(const OfficeUnoClient&) = delete;
  OfficeUnoClient& operator=(const OfficeUnoClient&) = delete;

  // Connects to the suite listening on the pipe; false with `error` while it is not listening
  // (yet), or when what listens is not the suite.
  bool Connect(const std::string& pipeName, std::string& error);
  bool connected() const;

  // Converts the document at `inputPath` (absolute) to the PDF `outputPath` (absolute);
  // `importFilter` names the suite's import filter, "" to let the suite choose. False with
  // `error`; a connection that failed is dropped (connected() turns false).
  bool ConvertToPdf(const std::string& inputPath, const std::string& outputPath,
                    const std::string& importFilter, std::string& error);

  // Drops the connection (the suite keeps running).
  void Disconnect();

 private:
  struct Bridge;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace quillet_printer

/*
 * Drives a running office suite over UNO: Connect reaches it through its named pipe, and
 * ConvertToPdf loads a document there, exports it as PDF and closes it again. All clients in the
 * process share one local component context, while each holds its own Bridge to a suite. A failure
 * on one document keeps the bridge for the next, but a lost connection or a document that cannot
 * be closed drops it. After that connected() is false and Connect must be called again before
 * another conversion.
 */
#include "office_uno_client.h"

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/document/MacroExecMode.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/ustring.hxx>

#include <mutex>
#include <utility>
#include <vector>

#include "protocol/office_suite.h"

namespace quillet_printer {
namespace {

using com::sun::star::uno::Any;
using com::sun::star::uno::Exception;
using com::sun::star::uno::makeAny;
using com::sun::star::uno::Reference;
using com::sun::star::uno::Sequence;
using com::sun::star::uno::UNO_QUERY;
using com::sun::star::uno::UNO_QUERY_THROW;
using com::sun::star::uno::XComponentContext;
using rtl::OUString;
namespace beans = com::sun::star::beans;
namespace bridge = com::sun::star::bridge;
namespace document = com::sun::star::document;
namespace frame = com::sun::star::frame;
namespace lang = com::sun::star::lang;
namespace util = com::sun::star::util;

// The length is in UTF-8 bytes, not characters: "é" goes in as 2 bytes and comes out as one UTF-16
// unit.
OUString Text(const std::string& utf8) {
  return OUString(utf8.data(), static_cast<sal_Int32>(utf8.size()), RTL_TEXTENCODING_UTF8);
}

std::string Utf8(const OUString& text) {
  const rtl::OString bytes = rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8);
  return std::string(bytes.getStr(), static_cast<std::size_t>(bytes.getLength()));
}

beans::PropertyValue Property(const char* name, const Any& value) {
  beans::PropertyValue property;
  property.Name = OUString::createFromAscii(name);
  property.Value = value;
  return property;
}

// Sequence copies the elements, so the vector may be a temporary. Building in a vector first lets
// a caller append optional properties, as ConvertToPdf does with the import filter.
Sequence<beans::PropertyValue> Properties(const std::vector<beans::PropertyValue>& values) {
  return Sequence<beans::PropertyValue>(values.data(), static_cast<sal_Int32>(values.size()));
}

// This process's own component context, made once: the bridge needs the suite's type
// libraries (the runtime's and the office's) to marshal the calls.
Reference<XComponentContext> LocalContext(std::string& error) {
  // The exception is caught inside the call_once body, so the once flag counts as done even after
  // a failure. The start is therefore not tried again in this process, and each later call reports
  // the same stored reason.
  static std::once_flag once;
  static Reference<XComponentContext> context;
  static std::string why;
  std::call_once(once, [] {
    try {
      const std::string program = "file://" + std::string(QUILLET_OFFICE_PROGRAM_DIR);
      // These variables must be set before the bootstrap call below, which reads them to find the
      // libraries, types and services. UNO_TYPES holds two files separated by a space.
      rtl::Bootstrap::set("URE_INTERNAL_LIB_DIR", Text(program));
      rtl::Bootstrap::set("UNO_TYPES",
                          Text(program + "/types.rdb " + program + "/types/offapi.rdb"));
      rtl::Bootstrap::set("UNO_SERVICES", Text(program + "/services.rdb"));
      context = cppu::defaultBootstrap_InitialComponentContext();
    } catch (const Exception& e) {
      why = "the office suite's component runtime did not start: " + Utf8(e.Message);
    }
  });
  if (!context.is())
    error = why;
  return context;
}

// The export filter of the component that opened the document; "" for one that has none.
const char* PdfExportFilter(const Reference<lang::XServiceInfo>& document) {
  // The choice goes by what the loaded document says it is, not by its file name: a text file that
  // the suite opened as a spreadsheet gets calc_pdf_Export.
  if (document->supportsService("com.sun.star.text.TextDocument"))
    return "writer_pdf_Export";
  if (document->supportsService("com.sun.star.sheet.SpreadsheetDocument"))
    return "calc_pdf_Export";
  if (document->supportsService("com.sun.star.presentation.PresentationDocument"))
    return "impress_pdf_Export";
  if (document->supportsService("com.sun.star.drawing.DrawingDocument"))
    return "draw_pdf_Export";
  return "";
}

// What the PDF keeps: the document's outline as bookmarks and its links as they are; no notes
// or hidden slides, which are not part of the printed document.
Sequence<beans::PropertyValue> PdfExportOptions() {
  return Properties({
      Property("ExportBookmarks", makeAny(true)),
      Property("ExportNotes", makeAny(false)),
      Property("ExportNotesPages", makeAny(false)),
      Property("ExportHiddenSlides", makeAny(false)),
      Property("ExportLinksRelativeFsys", makeAny(false)),
      Property("ConvertOOoTargetToPDFTarget", makeAny(true)),
  });
}

}  // namespace

// Held by bridge_ only when complete: Connect fills a local Bridge and moves it in once both
// references are set. A non-null bridge_ therefore means that the desktop can be called.
struct OfficeUnoClient::Bridge {
  Reference<XComponentContext> remote;
  Reference<frame::XDesktop2> desktop;
};

OfficeUnoClient::OfficeUnoClient() = default;

OfficeUnoClient::~OfficeUnoClient() {
  Disconnect();
}

bool OfficeUnoClient::connected() const {
  return bridge_ != nullptr;
}

bool OfficeUnoClient::Connect(const std::string& pipeName, std::string& error) {
  // The old bridge goes first, so a failed Connect leaves the client unconnected rather than still
  // tied to the former suite.
  Disconnect();
  const Reference<XComponentContext> local = LocalContext(error);
  if (!local.is())
    return false;
  try {
    Reference<bridge::XUnoUrlResolver> resolver(
        local->getServiceManager()->createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver",
                                                              local),
        UNO_QUERY_THROW);
    auto bridge = std::make_unique<Bridge>();
    // For a pipe named "p1" the address is "uno:pipe,name=p1;urp;StarOffice.ComponentContext": the
    // transport, the protocol and the object asked for. UNO_QUERY_THROW turns a missing or
    // unsuitable object into an exception, which the catch below reports.
    bridge->remote.set(
        resolver->resolve(Text("uno:pipe,name=" + pipeName + ";urp;StarOffice.ComponentContext")),
        UNO_QUERY_THROW);
    bridge->desktop = frame::Desktop::create(bridge->remote);
    bridge_ = std::move(bridge);
    return true;
  } catch (const Exception& e) {
    error = "no connection to the office suite: " + Utf8(e.Message);
    return false;
  }
}

bool OfficeUnoClient::ConvertToPdf(const std::string& inputPath, const std::string& outputPath,
                                   const std::string& importFilter, std::string& error) {
  if (!bridge_) {
    error = "not connected to the office suite";
    return false;
  }
  // Declared outside the try so that the cleanup at the end can still close a document whose
  // export threw.
  Reference<lang::XComponent> document;
  try {
    std::vector<beans::PropertyValue> load = {
        Property("Hidden", makeAny(true)), Property("ReadOnly", makeAny(true)),
        // A document's macros never run, whatever the user's security level says.
        Property("MacroExecutionMode", makeAny(document::MacroExecMode::NEVER_EXECUTE)),
        Property("UpdateDocMode", makeAny(sal_Int16(0))),  // NO_UPDATE: no linked content
    };
    // Without a FilterName the suite detects the format itself.
    if (!importFilter.empty())
      load.push_back(Property("FilterName", makeAny(Text(importFilter))));
    const std::string inputUrl = quillet_protocol::FileUrl(inputPath);
    document =
        bridge_->desktop->loadComponentFromURL(Text(inputUrl), "_blank", 0, Properties(load));
    // A refused document may come back as an empty reference instead of an exception; there is
    // nothing to close then.
    if (!document.is()) {
      error = "the office suite could not open the document";
      return false;
    }
    const char* filter = PdfExportFilter(Reference<lang::XServiceInfo>(document, UNO_QUERY_THROW));
    bool stored = false;
    // This case only sets the error and goes on, because the document is open and must still be
    // closed below.
    if (*filter == '\0') {
      error = "the office suite opened the document with a component that exports no PDF";
    } else {
      // The export options travel as a sequence nested in FilterData. Overwrite lets the export
      // replace a file already at the output path, such as one left by an earlier attempt.
      const Sequence<beans::PropertyValue> store = Properties({
          Property("FilterName", makeAny(OUString::createFromAscii(filter))),
          Property("FilterData", makeAny(PdfExportOptions())),
          Property("Overwrite", makeAny(true)),
      });
      // storeToURL writes a copy and leaves the document's own location as it was, which suits one
      // opened read-only.
      Reference<frame::XStorable>(document, UNO_QUERY_THROW)
          ->storeToURL(Text(quillet_protocol::FileUrl(outputPath)), store);
      stored = true;
    }
    Reference<util::XCloseable> closeable(document, UNO_QUERY);
    // Passing true hands over ownership: if something in the suite objects to the close, it
    // becomes responsible for closing the document later.
    if (closeable.is())
      closeable->close(true);
    else
      document->dispose();
    return stored;
  } catch (const lang::DisposedException& e) {
    // The bridge went away: the next document gets a fresh connection.
    error = "the connection to the office suite was lost: " + Utf8(e.Message);
    // DisposedException is itself an Exception, so its handler has to stand before the general
    // one. No close is tried here, since the document was reached through the lost connection.
    Disconnect();
    return false;
  } catch (const Exception& e) {
    // No return here: control goes on to the close below, so that a failed document does not stay
    // open in the suite.
    error = "the office suite failed on the document: " + Utf8(e.Message);
  }
  try {
    // When loading itself threw, document is still empty, the query gives an empty reference and
    // nothing is closed.
    Reference<util::XCloseable> closeable(document, UNO_QUERY);
    if (closeable.is())
      closeable->close(true);
  } catch (const Exception&) {
    // A close that fails leaves the suite in an unknown state, so the bridge is dropped. The error
    // already set for the document is kept, as it tells why the conversion failed.
    Disconnect();
  }
  return false;
}

// Releases this side's references and does not ask the suite to quit. With no bridge it does
// nothing, so Connect and the destructor call it without checking.
void OfficeUnoClient::Disconnect() {
  bridge_.reset();
}

}  // namespace quillet_printer

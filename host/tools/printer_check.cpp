/*
 * Asks the CUPS server for a queue's attributes and sorts the queue into one of the PrinterState
 * kinds. CheckPrinter and PrintServer both reach libcups through TheCups, which loads the library
 * once and shares one table of function pointers. When loading fails, neither calls through that
 * table: the server is given as "(unknown)", and CheckPrinter puts the load error into the detail.
 */
#include "printer_check.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <memory>
#include <string_view>

#include "protocol/cups_queue_name.h"
#include "protocol/printer_pool.h"

namespace quillet_host::convert {

namespace {

// How long the server may take to accept the connection.
constexpr int kConnectTimeoutMs = 5000;

// What the installer gives every queue of ours.
constexpr std::string_view kOurDeviceScheme = "quillet:";
constexpr std::string_view kOurMakeAndModel = "Corvane PDF Printer";

// libcups, loaded on the first check only: with the libraries it pulls in it costs more to load
// than the rest of the tool's start, and a conversion for the default printer never needs it.
struct Cups {
  // True only when every pointer below was found, so callers test this one flag and no single
  // pointer.
  bool loaded = false;
  std::string error;
  decltype(&cupsServer) server = nullptr;
  decltype(&cupsUser) user = nullptr;
  decltype(&cupsEncryption) encryption = nullptr;
  decltype(&cupsLastError) lastError = nullptr;
  decltype(&cupsLastErrorString) lastErrorString = nullptr;
  decltype(&cupsDoRequest) doRequest = nullptr;
  decltype(&ippPort) port = nullptr;
  decltype(&httpConnect2) connect = nullptr;
  decltype(&httpClose) close = nullptr;
  decltype(&httpAssembleURI) assembleUri = nullptr;
  decltype(&ippNewRequest) newRequest = nullptr;
  decltype(&ippAddString) addString = nullptr;
  decltype(&ippAddStrings) addStrings = nullptr;
  decltype(&ippFindAttribute) findAttribute = nullptr;
  decltype(&ippGetString) getString = nullptr;
  decltype(&ippDelete) deleteIpp = nullptr;
};

// Looks up one function and takes its type from the pointer it fills. An error already noted is
// kept, so the text names a single missing function even when several are absent.
template <typename Function>
bool Find(void* library, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr && error.empty())
    error = std::string("libcups has no ") + name;
  return function != nullptr;
}

Cups LoadCups() {
  Cups cups;
  // Kept loaded for the life of the process, as a linked library would be.
  void* library = ::dlopen("libcups.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    cups.error = std::string("libcups could not be loaded: ") + (why == nullptr ? "" : why);
    return cups;
  }
  std::string& e = cups.error;
  // The operator is & and not &&, so every lookup runs even after one has failed.
  cups.loaded =
      Find(library, "cupsServer", cups.server, e) & Find(library, "cupsUser", cups.user, e) &
      Find(library, "cupsEncryption", cups.encryption, e) &
      Find(library, "cupsLastError", cups.lastError, e) &
      Find(library, "cupsLastErrorString", cups.lastErrorString, e) &
      Find(library, "cupsDoRequest", cups.doRequest, e) & Find(library, "ippPort", cups.port, e) &
      Find(library, "httpConnect2", cups.connect, e) & Find(library, "httpClose", cups.close, e) &
      Find(library, "httpAssembleURI", cups.assembleUri, e) &
      Find(library, "ippNewRequest", cups.newRequest, e) &
      Find(library, "ippAddString", cups.addString, e) &
      Find(library, "ippAddStrings", cups.addStrings, e) &
      Find(library, "ippFindAttribute", cups.findAttribute, e) &
      Find(library, "ippGetString", cups.getString, e) &
      Find(library, "ippDelete", cups.deleteIpp, e);
  return cups;
}

const Cups& TheCups() {
  // A function-local static is initialised once, even with several threads calling. A failed load
  // is kept as well: later calls get the same error and do not try again.
  static const Cups cups = LoadCups();
  return cups;
}

// The first value of the named attribute, whatever its value type, since IPP_TAG_ZERO matches them
// all. An attribute that is absent or has no text gives "", which CheckPrinter relies on for a
// withheld device.
std::string TextOf(const Cups& cups, ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = cups.findAttribute(response, name, IPP_TAG_ZERO);
  const char* text = attribute == nullptr ? nullptr : cups.getString(attribute, 0, nullptr);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

std::string PrintServer() {
  const Cups& cups = TheCups();
  return cups.loaded ? std::string(cups.server()) : std::string("(unknown)");
}

PrinterState CheckPrinter(const std::string& printerName) {
  // The kind starts as Unreachable, so the early returns below for a missing library, a failed
  // connection or a failed request only fill in the detail.
  PrinterState state;
  state.queue = quillet_protocol::QueueNameFromUtf8(printerName);
  const Cups& cups = TheCups();
  if (!cups.loaded) {
    state.server = "(unknown)";
    state.detail = cups.error;
    return state;
  }
  state.server = cups.server();
  const auto close = [&cups](http_t* http) { cups.close(http); };
  // The deleter closes the connection on every return path. It is declared before the response, so
  // the response is freed first.
  const std::unique_ptr<http_t, decltype(close)> http(
      cups.connect(cups.server(), cups.port(), nullptr, AF_UNSPEC, cups.encryption(), 1,
                   kConnectTimeoutMs, nullptr),
      close);
  if (!http) {
    state.detail = cups.lastErrorString();
    return state;
  }
  char uri[HTTP_MAX_URI] = {};
  const std::string resource = "/printers/" + state.queue;
  // The URI names the queue, not the connection: its host is "localhost" whichever server was
  // connected to. Assembling it through libcups escapes characters in the queue name that a URI
  // cannot hold.
  cups.assembleUri(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups.port(),
                   resource.c_str());
  ipp_t* request = cups.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cups.user());
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri"};
  cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                  kAttributes);
  const auto free = [&cups](ipp_t* ipp) { cups.deleteIpp(ipp); };
  // cupsDoRequest frees the request itself, so only the response needs an owner here.
  const std::unique_ptr<ipp_t, decltype(free)> response(cups.doRequest(http.get(), request, "/"),
                                                        free);
  // Read straight after the request, because later libcups calls may replace the last error.
  const ipp_status_t status = cups.lastError();
  // Tested before the general failure below: this status is an answer from the server, and must
  // end as Missing and not as Unreachable.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    state.kind = PrinterState::Kind::Missing;
    return state;
  }
  // Statuses up to IPP_STATUS_OK_CONFLICTING are successes, including the one for ignored or
  // substituted attributes. Anything above leaves the kind at Unreachable, even if the server did
  // reply.
  if (!response || status > IPP_STATUS_OK_CONFLICTING) {
    state.detail = cups.lastErrorString();
    return state;
  }
  const std::string makeAndModel = TextOf(cups, response.get(), "printer-make-and-model");
  const std::string device = TextOf(cups, response.get(), "device-uri");
  // The server may keep the device from a user that is not its administrator; then the make and
  // model alone tell.
  const bool ours = device.empty() ? makeAndModel == kOurMakeAndModel
                                   : std::string_view(device).starts_with(kOurDeviceScheme);
  state.kind = ours ? PrinterState::Kind::Ours : PrinterState::Kind::NotOurs;
  // A member is the module's own slot of a printer: the module takes one itself.
  if (ours && quillet_protocol::IsPoolMemberName(state.queue))
    state.kind = PrinterState::Kind::Member;
  if (!ours) {
    state.detail = "its make and model is '" + makeAndModel + "'";
    if (!device.empty())
      state.detail += ", its device '" + device + "'";
  }
  return state;
}

}  // namespace quillet_host::convert

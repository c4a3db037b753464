#include "printer_check.h"

#include <cups/cups.h>

#include <memory>
#include <string_view>

#include "protocol/cups_queue_name.h"

namespace quillet_convert {

namespace {

// How long the server may take to accept the connection.
constexpr int kConnectTimeoutMs = 5000;

// What the installer gives every queue of ours.
constexpr std::string_view kOurDeviceScheme = "quillet:";
constexpr std::string_view kOurMakeAndModel = "Corvane PDF Printer";

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppFree {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

std::string TextOf(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* text = attribute == nullptr ? nullptr : ippGetString(attribute, 0, nullptr);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

PrinterState CheckPrinter(const std::string& printerName) {
  PrinterState state;
  state.queue = quillet_impl::posix::QueueNameFromUtf8(printerName);
  state.server = cupsServer();
  const std::unique_ptr<http_t, HttpClose> http(httpConnect2(cupsServer(), ippPort(), nullptr,
                                                             AF_UNSPEC, cupsEncryption(), 1,
                                                             kConnectTimeoutMs, nullptr));
  if (!http) {
    state.detail = cupsLastErrorString();
    return state;
  }
  char uri[HTTP_MAX_URI] = {};
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", state.queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                kAttributes);
  const std::unique_ptr<ipp_t, IppFree> response(cupsDoRequest(http.get(), request, "/"));
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    state.kind = PrinterState::Kind::Missing;
    return state;
  }
  if (!response || status > IPP_STATUS_OK_CONFLICTING) {
    state.detail = cupsLastErrorString();
    return state;
  }
  const std::string makeAndModel = TextOf(response.get(), "printer-make-and-model");
  const std::string device = TextOf(response.get(), "device-uri");
  // The server may keep the device from a user that is not its administrator; then the make and
  // model alone tell.
  const bool ours = device.empty() ? makeAndModel == kOurMakeAndModel
                                   : std::string_view(device).starts_with(kOurDeviceScheme);
  state.kind = ours ? PrinterState::Kind::Ours : PrinterState::Kind::NotOurs;
  if (!ours) {
    state.detail = "its make and model is '" + makeAndModel + "'";
    if (!device.empty())
      state.detail += ", its device '" + device + "'";
  }
  return state;
}

}  // namespace quillet_convert

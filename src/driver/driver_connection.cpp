#include "driver/driver_connection.h"

#include <algorithm>
#include <vector>

#include "app/quillet_app.h"
#include "app/report.h"
#include "driver/driver_call.h"
#include "jobs/quillet_module.h"
#include "protocol/dispids.h"

namespace quillet_core {
namespace {

using platform::DispatchKind;
using platform::DispatchValue;
using quillet_protocol::DRIVER_CLASS_ID;
using quillet_protocol::DRIVER_INTERFACE_ID;
using quillet_protocol::FieldText;
using quillet_protocol::LETTER_HEIGHT_MMBY10;
using quillet_protocol::LETTER_WIDTH_MMBY10;
using quillet_protocol::ModuleSettings;
using quillet_protocol::OPTION_60_VALUE;
using quillet_protocol::PAPER_CODE_LETTER;
using quillet_protocol::PAPER_CODE_USER_DEFINED;
using quillet_protocol::PrintingMethod;
namespace dispid = quillet_protocol::dispid;

// The low 16 bits of a value, as a signed 16-bit number.
std::int16_t Low16(std::int32_t value) {
  // Higher bits are dropped and bit 15 becomes the sign: 40000 gives -25536.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}

// Makes the configuration calls one after the other and stops at the first failure.
class DriverConfiguration {
 public:
  // The app must already hold a driver, because each call dereferences app.driver.
  explicit DriverConfiguration(QuilletApp& app) : app_(app) {}

  bool Method(std::int32_t dispid, std::initializer_list<DispatchValue> args = {}) {
    return Check(dispid, CallDriver(*app_.driver, dispid, DispatchKind::Method, args));
  }
  bool Put(std::int32_t dispid, DispatchValue value) {
    return Check(dispid, CallDriver(*app_.driver, dispid, DispatchKind::PropertyPut, {value}));
  }
  bool Get(std::int32_t dispid, DispatchValue& value) {
    platform::DispatchOutcome outcome = CallDriver(*app_.driver, dispid, DispatchKind::PropertyGet);
    // The result is stored before the check, so the value means something only when Get returns
    // true.
    value = outcome.result;
    return Check(dispid, outcome);
  }
  // Reads one property and writes what it read into another.
  bool Copy(std::int32_t from, std::int32_t to) {
    DispatchValue value;
    // A failed read stops here, so an empty value is never written to the target.
    return Get(from, value) && Put(to, value);
  }

 private:
  bool Check(std::int32_t dispid, const platform::DispatchOutcome& outcome) {
    if (!outcome.Failed())
      return true;
    Report(app_.ports.console, "Error: The driver failed the configuration call %d with error %s\n",
           dispid, DescribeFailure(outcome));
    return false;
  }

  QuilletApp& app_;
};

}  // namespace

// Tries the printer's files in order and keeps the first library that yields an object. The app's
// two members are set together and only on success, so a false return leaves them as they were.
bool LoadDriverObject(QuilletApp& app, std::u16string_view printerName) {
  std::vector<std::u16string> files;
  if (!app.ports.spooler.DriverDependentFiles(printerName, files))
    return false;
  for (const std::u16string& file : files) {
    if (file.empty())
      break;  // the list ends at its first empty entry
    std::unique_ptr<platform::DriverLibrary> library = app.ports.loader.Load(file);
    // A file that does not load is no error; the next one may be the driver.
    if (!library)
      continue;
    std::unique_ptr<platform::DriverObject> object =
        library->CreateObject(DRIVER_CLASS_ID, DRIVER_INTERFACE_ID);
    if (!object)
      continue;  // the library is freed as it goes out of scope
    app.driver = std::move(object);
    app.driverLibrary = std::move(library);
    return true;
  }
  return false;
}

bool ConnectDriverEvents(QuilletApp& app, platform::DriverObject& driver) {
  CATLQuilletModule& module = app.module;
  platform::EventInterface events;
  // A driver without an event interface counts as success and leaves the module unchanged.
  if (!driver.FindEventInterface(events))
    return true;
  module.events = events;
  // The module holds one cookie, so a second connection would lose the one needed to disconnect
  // the first.
  if (module.cookie != SINK_NOT_CONNECTED) {
    Report(app.ports.console, "Error: The driver's event sink is already connected.\n");
    return false;
  }
  std::uint32_t cookie = SINK_NOT_CONNECTED;
  // If Advise fails, the cookie keeps its unconnected value and the function still returns true.
  if (driver.Advise(module.events, module, cookie))
    module.cookie = cookie;
  return true;
}

void DisconnectDriverEvents(CATLQuilletModule& module, platform::DriverObject& driver) {
  platform::EventInterface events;
  if (driver.FindEventInterface(events))
    driver.Unadvise(events, module.cookie);
  // Resetting the cookie lets the same module object pass the check in ConnectDriverEvents again.
  module.cookie = SINK_NOT_CONNECTED;
}

bool ApplyDriverSettings(QuilletApp& app) {
  const ModuleSettings& s = app.settings;
  DriverConfiguration driver(app);

  // The || chain makes the calls in the order written and skips the rest after a failure. The
  // reset follows the session start and precedes every property, so it cannot wipe a value set
  // here.
  if (!driver.Method(dispid::BEGIN_SESSION, {std::u16string(FieldText(s.printerName))}) ||
      !driver.Method(dispid::RESET_SETTINGS) ||
      !driver.Put(dispid::OUTPUT_FILE, std::u16string(FieldText(s.outputFile))) ||
      !driver.Put(dispid::OPTION_60, OPTION_60_VALUE) ||
      !driver.Put(dispid::PAPER_CODE, PAPER_CODE_LETTER) ||
      !driver.Put(dispid::OPTION_123, platform::VariantBool{false})) {
    return false;
  }

  // A size given in one dimension only keeps Letter's value in the other.
  if (s.pageWidthMmby10 > 0 || s.pageHeightMmby10 > 0) {
    // Letter's size goes in first and the given dimensions overwrite it. With a width of 1000 and
    // a height of 0, the width ends at 1000 and the height keeps Letter's value. When neither is
    // positive the block is skipped and the paper code stays Letter.
    if (!driver.Put(dispid::PAPER_WIDTH, LETTER_WIDTH_MMBY10) ||
        !driver.Put(dispid::PAPER_HEIGHT, LETTER_HEIGHT_MMBY10) ||
        !driver.Put(dispid::PAPER_CODE, PAPER_CODE_USER_DEFINED) ||
        (s.pageWidthMmby10 > 0 && !driver.Put(dispid::PAPER_WIDTH, s.pageWidthMmby10)) ||
        (s.pageHeightMmby10 > 0 && !driver.Put(dispid::PAPER_HEIGHT, s.pageHeightMmby10))) {
      return false;
    }
  }

  // Values other than 1 and 2 are sent as 0.
  const std::int16_t orientation =
      (s.pageOrientation == 1 || s.pageOrientation == 2) ? Low16(s.pageOrientation) : 0;
  // Zero and negative margins are sent as 0.
  const auto margin = [](std::int32_t value) { return value > 0 ? Low16(value) : std::int16_t{0}; };
  if (!driver.Put(dispid::ORIENTATION, orientation) ||
      !driver.Put(dispid::MARGIN_HORIZONTAL, margin(s.pageMarginHorizontalMmby10)) ||
      !driver.Put(dispid::MARGIN_VERTICAL, margin(s.pageMarginVerticalMmby10))) {
    return false;
  }

  bool scaled = true;
  switch (s.scaleOption) {
    case 1:
      // The paper to fit is read back from the driver, so this must come after the paper calls
      // above: it then matches the page just set, whether Letter or a custom size.
      scaled = driver.Put(dispid::SCALE_OPTION, 1) &&
               driver.Copy(dispid::PAPER_CODE, dispid::FIT_PAPER_CODE) &&
               driver.Copy(dispid::PAPER_WIDTH, dispid::FIT_PAPER_WIDTH) &&
               driver.Copy(dispid::PAPER_HEIGHT, dispid::FIT_PAPER_HEIGHT);
      break;
    case 2:
      scaled =
          driver.Put(dispid::SCALE_OPTION, 2) &&
          driver.Put(dispid::SCALE_PERCENTAGE, s.scalePercentage > 0 ? s.scalePercentage : 100);
      break;
    case 3:
      // Rows and columns are raised to at least 1, so 0 rows by 3 columns is sent as 1 by 3.
      scaled = driver.Put(dispid::SCALE_OPTION, 3) &&
               driver.Put(dispid::SCALE_ROWS, Low16(std::max(1, s.scaleRows))) &&
               driver.Put(dispid::SCALE_COLUMNS, Low16(std::max(1, s.scaleColumns)));
      break;
    default:
      scaled = driver.Put(dispid::SCALE_OPTION, 0);
      break;
  }
  // The properties above are all set before they are applied; claiming jobs and in-memory output
  // come after.
  if (!scaled || !driver.Method(dispid::APPLY_SETTINGS))
    return false;

  // Every method but BatchConvert follows jobs that another program prints (a launched
  // application, `lp`, or anyone printing to the queue while the module waits), so the driver
  // must hand those jobs to this run.
  const auto method = static_cast<PrintingMethod>(s.printingMethod);
  if (method != PrintingMethod::BatchConvert &&
      !driver.Method(dispid::CLAIM_JOBS, {platform::VariantBool{true}})) {
    return false;
  }
  // Any nonzero setting becomes true, and this last call decides the function's result.
  return driver.Put(dispid::IN_MEMORY_OUTPUT, platform::VariantBool{s.getOutputPdfInmemory != 0});
}

}  // namespace quillet_core

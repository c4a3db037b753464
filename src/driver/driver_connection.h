// Obtaining the driver control object, connecting the event sink to it, and handing it the
// conversion settings.
#pragma once

#include <string_view>

namespace quillet_core {

class CATLQuilletModule;
class QuilletApp;
namespace platform {
class DriverObject;
}

// Walks the printer driver's dependent files until one library hands out the control object;
// sets `driver` and `driverLibrary` together. Writes nothing.
bool LoadDriverObject(QuilletApp& app, std::u16string_view printerName);

// Finds the object's event interface and connects the sink to it. Failures are silent (the run
// goes on without events), except a sink that is already connected: false, line written.
bool ConnectDriverEvents(QuilletApp& app, platform::DriverObject& driver);

// The counterpart of ConnectDriverEvents; every failure is ignored.
void DisconnectDriverEvents(CATLQuilletModule& module, platform::DriverObject& driver);

// The configuration calls in their fixed order. False at the first call the driver fails, with
// one line naming it.
bool ApplyDriverSettings(QuilletApp& app);

}  // namespace quillet_core

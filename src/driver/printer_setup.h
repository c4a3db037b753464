// SetUpPrinterAndDriver: the last set-up stage, which makes the printer and its driver ready.
#pragma once

namespace quillet_core {

class QuilletApp;

// True when the module is ready to print; on failure its console lines have been written and
// the run ends with -3.
bool SetUpPrinterAndDriver(QuilletApp& app);

}  // namespace quillet_core

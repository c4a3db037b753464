// Arbitrary bytes as the SDK's region: opening it, the settings copy and the status writes must
// stay inside it whatever its header says.
//
// Input: one byte of flags, then the region's bytes (exactly as many as given, so that any read
// or write past its end is caught). Flag 1: a configuration file is given too, so the copy goes
// into the region. Flag 2: after the load the header's settingsOffset is moved by the region's
// last four bytes, as an SDK that rewrites its header while the module runs would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/quillet_app.h"
#include "settings/load_settings.h"
#include "settings/status.h"
#include "support/fake_ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t flags = data[0];
  const auto* first = reinterpret_cast<const std::byte*>(data + 1);
  const std::size_t regionSize = size - 1;

  quillet_test::FakePorts fake;
  fake.files.contents["/fuzz/settings.json"] = R"({"printing-method": 0, "printer-name": "F"})";
  fake.sharedMemory.regions[u"fuzz"] = std::vector<std::byte>(first, first + regionSize);

  quillet_core::QuilletApp app(fake.ports);
  app.configId = u"fuzz";
  if ((flags & 1) != 0)
    app.configFile = u"/fuzz/settings.json";
  quillet_core::LoadSettings(app);

  if ((flags & 2) != 0 && regionSize >= 32 && app.sharedMem.IsOpen()) {
    std::vector<std::byte>& region = fake.sharedMemory.regions[u"fuzz"];
    std::memcpy(region.data() + 24, region.data() + regionSize - 4, 4);
  }
  const quillet_core::QuilletApp::PrintJob job{7, 3};
  quillet_core::SetStatus(app, quillet_protocol::Info, &job);
  quillet_core::SetStatus(app, quillet_protocol::Done, &job);
  quillet_core::SetStatus(app, quillet_protocol::InactivityTimeout, nullptr);
  return 0;
}

// A whole run of the module on the real core with doubles around it: a shared region as the SDK
// makes it, a printer whose driver is the recording double, a manual clock and a run loop that
// goes at the test's pace.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/app_window.h"
#include "app/module_main.h"
#include "app/quillet_app.h"
#include "jobs/quillet_module.h"
#include "settings/shared_mem.h"
#include "support/fake_driver.h"
#include "support/fake_ports.h"
#include "support/sdk_region.h"

namespace quillet_test {

class RunFixture {
 public:
  static constexpr const char16_t* kRegion = u"atMemMap_test";
  static constexpr const char16_t* kPrinter = u"Corvane PDF Printer";
  static constexpr const char16_t* kDriverFile = u"/usr/lib/quillet/driver.so";
  static constexpr const char16_t* kInput = u"/docs/report.txt";

  RunFixture() {
    fakes.spooler.printers.insert(kPrinter);
    fakes.spooler.driverFiles = {kDriverFile};
    fakes.loader.libraries[kDriverFile] = &driver;
    fakes.files.readable.insert(kInput);
    quillet_protocol::SetFieldText(layout.record.inputFile, kInput);
    quillet_protocol::SetFieldText(layout.record.outputFile, u"/out/report.pdf");
  }

  // Runs the module on the SDK region made from `layout`; returns the exit code.
  std::int32_t Run() {
    fakes.sharedMemory.regions[kRegion] = MakeSdkRegion(layout);
    const std::vector<std::u16string> args = {u"/opt/quillet/QuilletModule",
                                              u"--config-id=" + std::u16string(kRegion)};
    return quillet_core::RunModule(fakes.ports, module, args);
  }

  // The status fields of the SDK's record after the run.
  std::int32_t Field(std::size_t offset) const {
    return ReadI32(fakes.sharedMemory.regions.at(kRegion), layout.settingsOffset + offset);
  }
  std::int32_t Status() const { return Field(offsetof(quillet_protocol::ModuleSettings, status)); }
  std::int32_t JobId() const { return Field(offsetof(quillet_protocol::ModuleSettings, jobId)); }
  std::int32_t Pages() const {
    return Field(offsetof(quillet_protocol::ModuleSettings, pagesPrinted));
  }

  // Queues steps that the run loop runs one by one once its messages are handled, as if they
  // arrived from outside: driver events, timer ticks, clock changes.
  void Then(std::function<void()> step) { fakes.runLoop.steps.push_back(std::move(step)); }
  void ThenFire(std::int32_t dispid, std::int32_t jobId) {
    Then([this, dispid, jobId] { driver.Fire(dispid, jobId); });
  }
  void ThenTickAt(std::int32_t ticks) {
    Then([this, ticks] {
      fakes.clock.ticks = ticks;
      fakes.runLoop.Tick(quillet_core::ACTIVITY_TIMER_ID);
    });
  }

  FakePorts fakes;
  FakeDriverState driver;
  quillet_core::CATLQuilletModule module;
  SdkRegionLayout layout;
};

}  // namespace quillet_test

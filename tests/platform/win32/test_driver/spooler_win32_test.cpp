// The spooler adapter against the real test printer that the fixture installed in Wine.
#include "platform/win32/spooler_win32.h"

#include <gtest/gtest.h>

namespace {

using quillet_core::win32::Win32Spooler;

constexpr char16_t kPrinter[] = u"Corvane PDF Printer";

TEST(Win32SpoolerTest, FindsTheTestPrinterAndItsDriverFiles) {
  Win32Spooler spooler;
  EXPECT_TRUE(spooler.PrinterExists(kPrinter));
  EXPECT_FALSE(spooler.PrinterExists(u"No Such Printer Here"));
  std::vector<std::u16string> files;
  // These are assertions because front() below needs a list with at least one entry.
  ASSERT_TRUE(spooler.DriverDependentFiles(kPrinter, files));
  ASSERT_FALSE(files.empty());
  // Searching for the file name inside the entry leaves the folder in front of it open.
  EXPECT_NE(files.front().find(u"quillet_test_driver.dll"), std::u16string::npos);
  // The list still holds the files found above, so only the return value is checked.
  EXPECT_FALSE(spooler.DriverDependentFiles(u"No Such Printer Here", files));
}

TEST(Win32SpoolerTest, ResetsTheUserDefaultsOfARealPrinterOnly) {
  Win32Spooler spooler;
  EXPECT_TRUE(spooler.ResetUserDefaults(kPrinter));
  EXPECT_FALSE(spooler.ResetUserDefaults(u"No Such Printer Here"));
}

TEST(Win32SpoolerTest, AJobTheSpoolerDoesNotHoldDoesNotExist) {
  Win32Spooler spooler;
  const auto printer = spooler.Open(kPrinter);
  // The job query below goes through this pointer, so a null has to end the test here.
  ASSERT_NE(printer, nullptr);
  EXPECT_FALSE(printer->JobExists(987654));
  EXPECT_EQ(spooler.Open(u"No Such Printer Here"), nullptr);
}

}  // namespace

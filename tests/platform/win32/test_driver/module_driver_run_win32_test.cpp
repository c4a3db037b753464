// Whole runs of the real QuilletModule.exe under Wine against the installed test printer: the
// module finds "Corvane PDF Printer", loads the test driver from its driver's dependent files,
// configures it in its fixed order and converts with the events the script fires.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "win32_child.h"

namespace quillet_test::win32 {
namespace {

// A JSON string of an ASCII Windows path.
std::string JsonPath(const std::wstring& path) {
  std::string out;
  for (const wchar_t c : path) {
    // JSON reads a backslash as the start of an escape, so each one is doubled: C:\a becomes
    // C:\\a. The cast below keeps only the low byte of a character, which is why the path has to
    // be ASCII.
    if (c == L'\\')
      out += "\\\\";
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // the scratch paths are ASCII
}

// A module run with a settings file, the driver's script and its log in a scratch folder.
class ModuleDriverRun {
 public:
  // The extra settings are pasted straight after the output-file value and before the closing
  // brace, so they must be empty or start with a comma. The script and log paths go into this
  // process's environment, where the child picks them up. They are process-wide, so a second live
  // instance would redirect the first one's driver.
  ModuleDriverRun(const std::string& extraSettings, const std::string& script) {
    input_ = folder_.Write(L"report.txt", "Quarterly report\r\n");
    output_ = folder_.path() + L"\\report.pdf";
    settings_ = folder_.Write(L"settings.json", "{\"printing-method\": 1, \"input-file\": \"" +
                                                    JsonPath(input_) + "\", \"output-file\": \"" +
                                                    JsonPath(output_) + "\"" + extraSettings + "}");
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_SCRIPT",
                              folder_.Write(L"script.txt", script).c_str());
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_LOG", LogPath().c_str());
  }
  // A null value deletes the variable, so a later test in this process does not hand its driver
  // the script or log of a finished run.
  ~ModuleDriverRun() {
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_SCRIPT", nullptr);
    ::SetEnvironmentVariableW(L"QUILLET_TEST_DRIVER_LOG", nullptr);
  }
  ModuleDriverRun(const ModuleDriverRun&) = delete;
  ModuleDriverRun& operator=(const ModuleDriverRun&) = delete;

  ChildResult Run() const {
    return RunChild(BuiltProgram(L"QuilletModule.exe"), {L"--config-file=" + settings_});
  }
  std::string Log() const { return WithoutCarriageReturns(ReadFileText(LogPath())); }
  std::string Input() const { return Narrow(input_); }
  std::string Output() const { return Narrow(output_); }

 private:
  std::wstring LogPath() const { return folder_.path() + L"\\driver.log"; }

  TempFolder folder_;
  std::wstring input_;
  std::wstring output_;
  std::wstring settings_;
};

TEST(ModuleDriverRunTest, BatchConvertConfiguresTheDriverInOrderAndEndsWithItsJob) {
  // The script fires its events while method 40 is still running, before it returns: one event 2,
  // three events 6 and one event 4, all for job 7. The three events 6 match the "Pages printed: 3"
  // expected below. The two settings come back in the log as "put 5 I4:2100", which follows the
  // earlier 2159, and "put 7 I2:2".
  const ModuleDriverRun run(", \"page-width-mmby10\": 2100, \"page-orientation\": 2",
                            "on method 40: 2 7; 6 7; 6 7; 6 7; 4 7\n");
  const ChildResult result = run.Run();
  ASSERT_TRUE(result.finished);
  const std::string out = WithoutCarriageReturns(result.out);
  EXPECT_EQ(result.exitCode, 0u) << out;
  EXPECT_NE(out.find("Quillet Status: ReadyToPrint\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Quillet Status: Done, JobID: 7, Pages printed: 3\n"), std::string::npos)
      << out;
  // A missing Done line gives npos, the largest offset, and would pass here, so the order only
  // means something together with the two searches above.
  EXPECT_LT(out.find("Quillet Status: ReadyToPrint\n"),
            out.find("Quillet Status: Done, JobID: 7, Pages printed: 3\n"));

  // Loading, connecting and the configuration, exactly; then the conversion and the teardown.
  const std::string expectedStart =
      "create\n"
      "advise 1\n"
      "method 27 BSTR:Corvane PDF Printer\n"
      "method 18\n"
      "put 10 BSTR:" +
      run.Output() +
      "\n"
      "put 60 I4:147\n"
      "put 4 I2:1\n"
      "put 123 BOOL:false\n"
      "put 5 I4:2159\n"
      "put 6 I4:2794\n"
      "put 4 I2:256\n"
      "put 5 I4:2100\n"
      "put 7 I2:2\n"
      "put 12 I2:0\n"
      "put 13 I2:0\n"
      "put 93 I4:0\n"
      "method 17\n"
      "put 127 BOOL:false\n";
  const std::string log = run.Log();
  // Comparing the exact prefix makes an extra, missing or swapped set-up call fail. It is an
  // assertion because the search below starts right behind this prefix.
  ASSERT_EQ(log.substr(0, expectedStart.size()), expectedStart) << log;
  // Only the order of these lines is checked; other calls may be logged between them.
  const std::vector<std::string> laterInOrder = {"method 40 BSTR:" + run.Input(),
                                                 "event 2 I4:7",
                                                 "event 6 I4:7",
                                                 "event 6 I4:7",
                                                 "event 6 I4:7",
                                                 "event 4 I4:7",
                                                 "unadvise 1",
                                                 "method 26",
                                                 "release"};
  std::size_t at = expectedStart.size();
  for (const std::string& line : laterInOrder) {
    const std::size_t found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " missing after offset " << at << " in\n" << log;
    // Moving past each match makes the three equal "event 6" entries need three separate log
    // lines. A 12-character line found at offset 500 moves the search on to 512, its newline.
    at = found + line.size();
  }
}

TEST(ModuleDriverRunTest, AFailingConfigurationCallEndsTheSetUpWithItsCode) {
  // The driver logs and stores the put before it reports the failure, with the code and the rest
  // of the line as description. Both must reappear in the module's message.
  const ModuleDriverRun run("", "fail put 10 0x80070005 access denied\n");
  const ChildResult result = run.Run();
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(WithoutCarriageReturns(result.out),
            "Quillet Error: The driver failed the configuration call 10 with error 0x80070005 "
            "(access denied)\n");
  EXPECT_EQ(result.exitCode, 0xFFFFFFFDu);  // -3, the set-up stage
  // The module has to make its closing call 26 even when the set-up stops early.
  EXPECT_NE(run.Log().find("method 26\n"), std::string::npos) << run.Log();
}

}  // namespace
}  // namespace quillet_test::win32

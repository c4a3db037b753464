// Runs real Windows programs from the adapter tests and collects their output and exit code;
// finds the programs built beside the test program; makes scratch folders and names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillet_test::win32 {

struct ChildResult {
  std::string out;             // standard output, byte for byte
  std::uint32_t exitCode = 0;  // as GetExitCodeProcess reads it
  bool finished = false;       // false when it had to be killed after the time limit
};

// Runs `program` with `arguments` (each quoted as the C runtime splits them), with its standard
// output collected, and waits for it at most `timeoutMs`.
ChildResult RunChild(const std::wstring& program, const std::vector<std::wstring>& arguments,
                     const std::wstring& workingDirectory = L"", std::uint32_t timeoutMs = 60000);

// A program built into the same folder as this test program ("QuilletModule.exe", ...).
std::wstring BuiltProgram(const std::wstring& fileName);

// A name no other test run uses at the same time (for mappings, mutexes, registry keys).
std::wstring UniqueName(const std::wstring& prefix);

// A fresh folder under the temporary folder, removed with its contents when the owner goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }
  // Writes `content` into the file `name` inside the folder; returns its path.
  std::wstring Write(const std::wstring& name, const std::string& content) const;

 private:
  std::wstring path_;
};

// The text of a file, or "" when it cannot be read.
std::string ReadFileText(const std::wstring& path);

// `text` with every "\r\n" made "\n".
std::string WithoutCarriageReturns(const std::string& text);

}  // namespace quillet_test::win32

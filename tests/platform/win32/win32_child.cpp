#include "win32_child.h"

#include "platform/win32/windows_api.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/win32/elevated_launcher_win32.h"
#include "platform/win32/unique_handle.h"

namespace quillet_test::win32 {

using quillet_core::win32::UniqueHandle;

namespace {

std::wstring Quoted(const std::wstring& argument) {
  const std::u16string quoted = quillet_core::win32::QuoteArgument(
      std::u16string_view(reinterpret_cast<const char16_t*>(argument.data()), argument.size()));
  return std::wstring(reinterpret_cast<const wchar_t*>(quoted.data()), quoted.size());
}

}  // namespace

ChildResult RunChild(const std::wstring& program, const std::vector<std::wstring>& arguments,
                     const std::wstring& workingDirectory, std::uint32_t timeoutMs) {
  // Makes both pipe ends inheritable; the read end loses the flag again below, so the child
  // receives just the write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
    throw std::runtime_error("CreatePipe failed");
  UniqueHandle reader(readEnd);
  UniqueHandle writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

  // The program goes first because the child takes the first item as argv[0]. CreateProcessW may
  // write into this buffer, so it has to be a modifiable string.
  std::wstring commandLine = Quoted(program);
  for (const std::wstring& argument : arguments)
    commandLine += L" " + Quoted(argument);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writer.get();
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup,
                        &info)) {
    throw std::runtime_error("CreateProcessW failed");
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // While this process held a write end, ReadFile would never report the end of the pipe and the
  // join below would hang. It must come after CreateProcessW, which passes the handle on.
  writer.reset();  // the child holds the only write end now

  ChildResult result;
  // Reading has to go on during the wait: a child that fills the pipe's buffer blocks until
  // someone reads, and would run into the time limit.
  std::thread drain([&] {
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
      result.out.append(buffer, read);
  });
  // A child that is not done in time is killed and waited for again, which closes its end of the
  // pipe and settles its exit code, 1 in that case.
  result.finished = ::WaitForSingleObject(process.get(), timeoutMs) == WAIT_OBJECT_0;
  if (!result.finished) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  drain.join();
  DWORD exitCode = 0;
  ::GetExitCodeProcess(process.get(), &exitCode);
  result.exitCode = exitCode;
  return result;
}

std::wstring BuiltProgram(const std::wstring& fileName) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, length);
  return self.substr(0, self.find_last_of(L'\\') + 1) + fileName;
}

std::wstring UniqueName(const std::wstring& prefix) {
  static unsigned counter = 0;
  // The process ID separates runs going on at the same time, the counter separates names within
  // one run: prefix "x" in process 12 gives x12_1, then x12_2.
  return prefix + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
}

TempFolder::TempFolder() {
  wchar_t base[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, base);
  // GetTempPathW ends its path with a backslash, so no separator is added.
  path_ = std::wstring(base) + UniqueName(L"quillet-win32-test-");
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The overload with an error code does not throw on a file that cannot be removed, which matters
  // in a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::wstring TempFolder::Write(const std::wstring& name, const std::string& content) const {
  const std::wstring file = path_ + L"\\" + name;
  // Binary mode keeps "\n" as it is. The temporary stream is closed at the end of this statement,
  // so a child can open the file right after.
  std::ofstream(std::filesystem::path(file), std::ios::binary) << content;
  return file;
}

std::string ReadFileText(const std::wstring& path) {
  std::ifstream in{std::filesystem::path(path), std::ios::binary};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WithoutCarriageReturns(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only directly before a line feed: "a\r\r\nb" becomes "a\r\nb", and
    // one at the end of the text stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace quillet_test::win32

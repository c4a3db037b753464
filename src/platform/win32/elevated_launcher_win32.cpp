#include "platform/win32/elevated_launcher_win32.h"

#include "platform/win32/windows_api.h"

#include <shellapi.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_string.h"

namespace quillet_core::win32 {
namespace {

// The started installer, waited for in steps.
class Win32LaunchedProcess : public platform::LaunchedProcess {
 public:
  explicit Win32LaunchedProcess(UniqueHandle process) : process_(std::move(process)) {}

  WaitResult Wait(std::uint32_t milliseconds) override {
    switch (::WaitForSingleObject(process_.get(), milliseconds)) {
      case WAIT_OBJECT_0:
        return WaitResult::Exited;
      case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
      default:
        return WaitResult::Failed;
    }
  }

  bool ExitCode(std::int32_t& code) override {
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(process_.get(), &exitCode))
      return false;
    code = static_cast<std::int32_t>(exitCode);
    return true;
  }

 private:
  UniqueHandle process_;
};

// Whether an argument can stand on the command line as it is.
bool NeedsNoQuotes(std::u16string_view argument) {
  return !argument.empty() && argument.front() == u'/' &&
         argument.find_first_of(u" \t\"\\") == std::u16string_view::npos;
}

}  // namespace

std::u16string QuoteArgument(std::u16string_view argument) {
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      quoted.append(backslashes * 2 + 1, u'\\');  // each backslash doubled, then \"
    } else {
      quoted.append(backslashes, u'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, u'\\');  // so that the closing quote stays a quote
  quoted.push_back(u'"');
  return quoted;
}

std::u16string BuildParameters(const std::vector<std::u16string>& arguments) {
  std::u16string parameters;
  for (const std::u16string& argument : arguments) {
    if (!parameters.empty())
      parameters.push_back(u' ');
    parameters += NeedsNoQuotes(argument) ? argument : QuoteArgument(argument);
  }
  return parameters;
}

platform::LaunchOutcome Win32ElevatedLauncher::StartElevated(
    const std::u16string& program, const std::vector<std::u16string>& arguments) {
  platform::LaunchOutcome outcome;
  if (program.empty() || HasEmbeddedNul(program)) {
    outcome.kind = platform::LaunchOutcome::Kind::Failed;
    outcome.errorCode = ERROR_INVALID_PARAMETER;
    return outcome;
  }
  const std::wstring file = ToWide(program);
  const std::wstring parameters = ToWide(BuildParameters(arguments));
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof request;
  // No error dialogs: the module runs hidden, and a dialog nobody sees would stop it for good.
  // The request for raised rights is shown all the same.
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  request.lpVerb = L"runas";  // the system asks the user to approve the raised rights
  request.lpFile = file.c_str();
  request.lpParameters = parameters.c_str();
  request.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&request)) {
    const DWORD error = ::GetLastError();
    UniqueHandle leftover(request.hProcess);
    outcome.kind = error == ERROR_CANCELLED ? platform::LaunchOutcome::Kind::Cancelled
                                            : platform::LaunchOutcome::Kind::Failed;
    outcome.errorCode = static_cast<std::int32_t>(error);
    return outcome;
  }
  outcome.kind = platform::LaunchOutcome::Kind::Started;
  if (request.hProcess != nullptr)
    outcome.process = std::make_unique<Win32LaunchedProcess>(UniqueHandle(request.hProcess));
  return outcome;
}

}  // namespace quillet_core::win32

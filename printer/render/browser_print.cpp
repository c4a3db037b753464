#include "browser_print.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/ascii.h"
#include "common/errno_reason.h"
#include "common/posix/child_process.h"
#include "common/posix/file_io.h"
#include "common/posix/program_search.h"
#include "devtools_pipe.h"
#include "protocol/office_suite.h"

namespace quillet_printer::render {
namespace {

using quillet_common::PageFormat;
using quillet_common::posix::ChildGroup;
using quillet_common::posix::ChildProcess;
using quillet_common::posix::SpawnRequest;
using quillet_common::posix::UniqueFd;
using Clock = DevToolsPipe::Clock;

// The start of the name of a print's private folder in the temporary folder.
constexpr std::string_view BROWSER_FOLDER_PREFIX = "quillet-browser-";

// How long the browser is given to close once the PDF is there.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(5);

// A length in points as the protocol wants it: inches.
std::string Inches(double points) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", points / 72.0);
  return text;
}

// A loopback TCP port bound and never listened on: a connection to it is refused at once, and
// nobody else can take the port while the socket is held. 0 when none can be had.
int RefusingPort(UniqueFd& socketFd) {
  socketFd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!socketFd || ::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// The browser's command line: headless, its own new profile, no network, the DevTools pipe.
std::vector<std::string> BrowserCommand(const std::string& program, const std::string& profile,
                                        int refusingPort) {
  std::vector<std::string> argv = {
      program, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-extensions",
      "--user-data-dir=" + profile, "--host-resolver-rules=MAP * ~NOTFOUND",
      "--proxy-server=http://127.0.0.1:" + std::to_string(refusingPort),
      // Loopback addresses go through the proxy as well.
      "--proxy-bypass-list=<-loopback>", "--remote-debugging-pipe"};
  // Its sandbox refuses to start as root.
  if (::geteuid() == 0)
    argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  return argv;
}

// The bytes that base64 text stands for; false when it is not base64.
bool DecodeBase64(std::string_view text, std::string& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes.clear();
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=')
      break;
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos)
      return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<char>(bits >> 16));
      bytes.push_back(static_cast<char>(bits >> 8));
      bytes.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1)
    return false;
  if (count >= 2)
    bytes.push_back(static_cast<char>(bits >> (count == 2 ? 4 : 10)));
  if (count == 3)
    bytes.push_back(static_cast<char>(bits >> 2));
  return true;
}

// A string member of a result; "" when there is none.
std::string Member(const rapidjson::Value& object, const char* name) {
  const auto found = object.FindMember(name);
  return found != object.MemberEnd() && found->value.IsString()
             ? std::string(found->value.GetString(), found->value.GetStringLength())
             : std::string();
}

// The browser's print of the page at `url` into `pdfPath`: a page target, loaded, its fonts
// ready, printed. False with `error` saying which step failed.
bool PrintPage(DevToolsPipe& browser, const std::string& url, const PageFormat& page,
               const std::string& pdfPath, Clock::time_point deadline, std::string& error) {
  rapidjson::Document result;
  if (!browser.Call("Target.createTarget", R"({"url":"about:blank"})", "", deadline, result, error))
    return false;
  const std::string target = Member(result, "targetId");
  if (!browser.Call("Target.attachToTarget", R"({"targetId":")" + target + R"(","flatten":true})",
                    "", deadline, result, error))
    return false;
  const std::string session = Member(result, "sessionId");
  if (!browser.Call("Page.enable", "{}", session, deadline, result, error))
    return false;
  // The URL is percent-encoded: it holds no character that JSON would need escaped.
  if (!browser.Call("Page.navigate", R"({"url":")" + url + R"("})", session, deadline, result,
                    error))
    return false;
  if (const std::string failed = Member(result, "errorText"); !failed.empty()) {
    error = "the browser cannot open it: " + failed;
    return false;
  }
  if (!browser.AwaitEvent("Page.loadEventFired", session, deadline, error) ||
      !browser.Call(
          "Runtime.evaluate",
          R"js({"expression":"document.fonts.ready.then(() => true)","awaitPromise":true})js",
          session, deadline, result, error))
    return false;
  // The sheet decides the page, whatever size the document's own page rule asks for.
  const std::string print =
      "{\"paperWidth\":" + Inches(page.width) + ",\"paperHeight\":" + Inches(page.height) +
      ",\"marginTop\":" + Inches(page.top) + ",\"marginBottom\":" + Inches(page.bottom) +
      ",\"marginLeft\":" + Inches(page.left) + ",\"marginRight\":" + Inches(page.right) +
      ",\"printBackground\":true,\"preferCSSPageSize\":false"
      ",\"displayHeaderFooter\":false,\"scale\":1"
      ",\"generateTaggedPDF\":true,\"generateDocumentOutline\":true}";
  if (!browser.Call("Page.printToPDF", print, session, deadline, result, error))
    return false;
  const auto data = result.FindMember("data");
  std::string pdf;
  if (data == result.MemberEnd() || !data->value.IsString() ||
      !DecodeBase64({data->value.GetString(), data->value.GetStringLength()}, pdf) ||
      !pdf.starts_with("%PDF-")) {
    error = "the browser's print is not a PDF";
    return false;
  }
  UniqueFd out(::open(pdfPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out || !quillet_common::posix::WriteAll(out.get(), pdf)) {
    error = quillet_common::SystemError("cannot write the PDF");
    return false;
  }
  return true;
}

}  // namespace

std::string FindBrowserProgram() {
  const char* named = std::getenv(std::string(BROWSER_VARIABLE).c_str());
  return quillet_common::posix::ResolveProgram(named != nullptr && *named != '\0' ? named
                                                                                  : "chromium");
}

bool BrowserPrintsExtension(std::string_view extension) {
  const std::string lowered = quillet_common::AsciiLowered(extension);
  return lowered == "html" || lowered == "htm" || lowered == "xhtml";
}

BrowserPrint PrintWithBrowser(const std::string& program, const std::string& inputPath,
                              const PageFormat& page, std::chrono::milliseconds limit,
                              pid_t group) {
  const Clock::time_point deadline = Clock::now() + limit;
  BrowserPrint print;
  const auto failed = [&](std::string why) {
    print.pdfPath.clear();
    print.error = "the browser (" + program + ") did not print it: " + std::move(why);
    return std::move(print);
  };
  if (!print.folder.Create(BROWSER_FOLDER_PREFIX))
    return failed(quillet_common::SystemError("cannot make a private folder"));
  const std::string profile = print.folder.path() + "/profile";
  if (::mkdir(profile.c_str(), 0700) != 0)
    return failed(quillet_common::SystemError("cannot make its profile folder"));
  UniqueFd refusing;
  const int port = RefusingPort(refusing);
  if (port == 0)
    return failed(quillet_common::SystemError("cannot hold a port for its proxy"));
  std::array<int, 2> toBrowser{-1, -1}, fromBrowser{-1, -1};
  if (::pipe2(toBrowser.data(), O_CLOEXEC) != 0)
    return failed(quillet_common::SystemError("cannot make its pipes"));
  UniqueFd ourWrite(toBrowser[1]), itsRead(toBrowser[0]);
  if (::pipe2(fromBrowser.data(), O_CLOEXEC) != 0)
    return failed(quillet_common::SystemError("cannot make its pipes"));
  UniqueFd ourRead(fromBrowser[0]), itsWrite(fromBrowser[1]);

  SpawnRequest request;
  request.argv = BrowserCommand(program, profile, port);
  request.passedFds = {itsRead.get(), itsWrite.get()};
  request.group = group > 0 ? ChildGroup::Join : ChildGroup::Own;
  request.joinGroup = group;
  ChildProcess browser;
  if (const int started = browser.Start(request); started != 0)
    return failed(quillet_common::SystemError("cannot start it", started));
  itsRead.reset();
  itsWrite.reset();
  DevToolsPipe pipe(std::move(ourWrite), std::move(ourRead));

  std::error_code ec;
  const std::filesystem::path input = std::filesystem::absolute(inputPath, ec).lexically_normal();
  const std::string pdfPath = print.folder.path() + "/" + input.stem().string() + ".pdf";
  std::string error;
  const bool printed =
      PrintPage(pipe, quillet_protocol::FileUrl(input.string()), page, pdfPath, deadline, error);
  // Asked to close; a browser that does not is killed (its own group with it, when it has one).
  rapidjson::Document closed;
  std::string ignored;
  pipe.Call("Browser.close", "{}", "", std::min(deadline, Clock::now() + CLOSE_LIMIT), closed,
            ignored);
  if (!browser.WaitFor(CLOSE_LIMIT)) {
    if (group <= 0)
      ::kill(-browser.pid(), SIGKILL);
    browser.Kill();
  }
  if (!printed) {
    if (Clock::now() >= deadline)
      error = "it did not finish within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " seconds";
    return failed(error);
  }
  print.pdfPath = pdfPath;
  return print;
}

}  // namespace quillet_printer::render

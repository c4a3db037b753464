// Each conversion gets its own document and nobody else's: many whole conversions at once through
// the real module, installer, driver plugin and backend with a private print server, every PDF
// checked by content against its own input; a second user's injected jobs and planted claims,
// with the secrets he reads, and a job id that a restarted server hands out again, never reach a
// waiting conversion, nor does a conversion's job reach him.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/job_stream_spool.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/file_reading.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"
#include "support/test_user.h"

namespace quillet_test {
namespace {

constexpr const char* kQueue = PDF_PRINTER_QUEUE;
constexpr int kAtOnce = 16;

// One input document and what its PDF must show.
struct Document {
  std::string path;
  std::string kind;   // "pdf", "text" or "png"
  int pages = 0;      // pdf and text: the page count
  std::string label;  // pdf: the text on every page
  int width = 0;      // png: the image's pixels
  int height = 0;
};

// What a PDF holds, as a reader sees it.
struct Seen {
  int pages = 0;
  std::string text;
  std::vector<std::pair<int, int>> images;  // width, height
};

Seen Look(const std::string& pdf) {
  Seen seen;
  const ChildResult info = RunChild("/usr/bin/pdfinfo", {pdf});
  std::smatch m;
  if (info.exitStatus == 0 && std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)")))
    seen.pages = std::stoi(m[1]);
  seen.text = RunChild("/usr/bin/pdftotext", {pdf, "-"}).out;
  std::istringstream list(RunChild("/usr/bin/pdfimages", {"-list", pdf}).out);
  std::string line;
  std::getline(list, line);  // headings
  std::getline(list, line);  // rule
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string page, num, type;
    int width = 0, height = 0;
    if (fields >> page >> num >> type >> width >> height)
      seen.images.emplace_back(width, height);
  }
  return seen;
}

// Whether the PDF at `pdf` is the document, whole, and nothing else ("" when it is; else why
// not).
std::string Mismatch(const Document& doc, const std::string& pdf) {
  const Seen seen = Look(pdf);
  std::ostringstream why;
  if (seen.pages == 0)
    return "no readable PDF";
  if (doc.kind == "pdf") {
    const std::string mine = doc.label + " 1";
    if (seen.pages != doc.pages || seen.text.find(mine) == std::string::npos)
      why << "expected " << doc.pages << " pages of '" << doc.label << "', got " << seen.pages
          << " pages: " << seen.text.substr(0, 80);
  } else if (doc.kind == "text") {
    if (seen.pages != doc.pages || seen.text.find("Doc") != std::string::npos ||
        !seen.images.empty())
      why << "expected text of " << doc.pages << " pages, got " << seen.pages;
  } else {
    if (seen.images.size() != 1 || seen.images[0] != std::make_pair(doc.width, doc.height))
      why << "expected one " << doc.width << "x" << doc.height << " image, got "
          << seen.images.size()
          << (seen.images.empty() ? ""
                                  : " first " + std::to_string(seen.images[0].first) + "x" +
                                        std::to_string(seen.images[0].second));
  }
  if (seen.text.find("INTRUDER") != std::string::npos)
    why << " and the intruder's text";
  return why.str();
}

class Routing : public testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCupsd::Installed())
      GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(printer_.ready()) << printer_.why();
  }

  std::string Path(const std::string& name) const { return printer_.files().path() + "/" + name; }

  // 16 distinct documents: PDFs of 1 to 6 pages each with its own label, texts of 1 to 5 pages,
  // PNGs of 5 sizes.
  std::vector<Document> Documents() const {
    std::vector<Document> docs;
    for (int i = 1; i <= 6; ++i) {
      Document d;
      d.kind = "pdf";
      d.pages = i;
      d.label = "Doc" + std::to_string(i) + "x";
      d.path =
          printer_.files().Write("doc" + std::to_string(i) + ".pdf", MakePdf(i, 612, 792, d.label));
      docs.push_back(d);
    }
    for (int i = 1; i <= 5; ++i) {
      std::string text;
      for (int p = 1; p <= i; ++p)
        text += "text page " + std::to_string(p) + (p < i ? "\n\f" : "\n");
      Document d;
      d.path = printer_.files().Write("text" + std::to_string(i) + ".txt", text);
      d.kind = "text";
      d.pages = i;
      docs.push_back(d);
    }
    for (int i = 1; i <= 5; ++i) {
      Document d;
      d.kind = "png";
      d.width = 40 + 17 * i;
      d.height = 30 + 11 * i;
      const std::string base = Path("image" + std::to_string(i));
      RunChild("/usr/bin/pdftoppm", {"-png", "-singlefile", "-scale-to-x", std::to_string(d.width),
                                     "-scale-to-y", std::to_string(d.height),
                                     printer_.files().Write("image-source.pdf", MakePdf(1)), base});
      d.path = base + ".png";
      docs.push_back(d);
    }
    return docs;
  }

  // A whole module run through the SDK stand-in.
  ChildResult Convert(const std::string& input, const std::string& output, int method,
                      int timeoutSeconds = 120) const {
    const std::string bin = TestEnv("QUILLET_TEST_BIN_DIR");
    // Conversions start from several threads at once: each must get a file of its own.
    static std::atomic<int> runs = 0;
    const std::string config = printer_.files().Write(
        "config-" + std::to_string(++runs) + "-" + std::to_string(method) + ".json",
        "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
            "\", \"printing-method\": " + std::to_string(method) + "}");
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(printer_.environment(), timeoutSeconds));
  }

  // This user's claims of all jobs in the listener folder.
  int UserClaims() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(printer_.cupsd().spoolDir() + "/" + kQueue, error)) {
      const std::string name = entry.path().filename().string();
      struct stat info {};
      if (name.starts_with("user-") && name.ends_with(".claim") &&
          ::lstat(entry.path().c_str(), &info) == 0 && info.st_uid == ::geteuid())
        ++count;
    }
    return count;
  }

  // Runs every document's conversion at once with `method`; each must succeed with its own
  // document.
  void ConvertAllAtOnce(int method) {
    const std::vector<Document> docs = Documents();
    std::vector<std::future<ChildResult>> runs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      runs.push_back(std::async(std::launch::async, [&, i] {
        return Convert(docs[i].path, Path("out" + std::to_string(i) + ".pdf"), method);
      }));
    }
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const ChildResult run = runs[i].get();
      EXPECT_EQ(run.exitStatus, 0) << docs[i].path << "\n" << run.out << run.err;
      EXPECT_EQ(Mismatch(docs[i], Path("out" + std::to_string(i) + ".pdf")), "") << docs[i].path;
    }
  }

  InstalledPrinter printer_;
};

TEST_F(Routing, SixteenBatchConversionsAtOnceEachGetTheirOwnDocument) {
  ConvertAllAtOnce(1);
}

TEST_F(Routing, SixteenLaunchedConversionsAtOnceEachGetTheirOwnDocument) {
  ConvertAllAtOnce(2);
}

// Sixteen conversions of one quillet-convert -j 16 run side by side over the printer's pool,
// printed by the driver (batch) or by launched commands through the driver's preset (launch):
// each PDF is its own document, and the jobs were printed to the pool's members, not lined up
// in the printer's one queue.
class PoolRouting : public Routing, public testing::WithParamInterface<const char*> {};

TEST_P(PoolRouting, SixteenConversionsOfOneToolRunSpreadOverThePoolEachWithItsOwnDocument) {
  const std::vector<Document> docs = Documents();
  const std::string out = Path("tool-out");
  std::filesystem::create_directory(out);
  std::vector<std::string> arguments = {
      "-j", std::to_string(kAtOnce), "--method", GetParam(), "-o", out + "/"};
  for (const Document& doc : docs)
    arguments.push_back(doc.path);
  const ChildResult run = RunChild(TestEnv("QUILLET_TEST_BIN_DIR") + "/quillet-convert", arguments,
                                   WithEnvironment(printer_.environment(), 180));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  for (const Document& doc : docs) {
    const std::string pdf = out + "/" + std::filesystem::path(doc.path).stem().string() + ".pdf";
    EXPECT_EQ(Mismatch(doc, pdf), "") << pdf;
  }
  // lpstat names each job "<queue>-<id>": the queues the sixteen jobs went to.
  const ChildResult jobs = printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "completed", "-o"});
  std::set<std::string> members;
  int onThePrintersQueue = 0;
  std::istringstream lines(jobs.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string job = line.substr(0, line.find(' '));
    const std::string queue = job.substr(0, job.rfind('-'));
    if (queue == kQueue)
      ++onThePrintersQueue;
    else if (queue.starts_with(std::string(kQueue) + "-member-"))
      members.insert(queue);
  }
  EXPECT_EQ(onThePrintersQueue, 0) << jobs.out;
  EXPECT_GE(members.size(), 8u) << jobs.out;
}

INSTANTIATE_TEST_SUITE_P(Methods, PoolRouting, testing::Values("batch", "launch"),
                         [](const auto& info) { return std::string(info.param); });

// A member that an administrator removed by hand (its lock file left behind) costs no
// conversion: the job goes to the printer's own queue instead.
TEST_F(Routing, ABatchConversionWhoseMemberWasRemovedByHandPrintsToThePrintersQueue) {
  const std::string member = std::string(kQueue) + "-member-1";
  ASSERT_EQ(printer_.cupsd().RunClient("/usr/sbin/lpadmin", {"-x", member}).exitStatus, 0);
  const std::vector<Document> docs = Documents();
  const ChildResult run = Convert(docs[2].path, Path("fallback.pdf"), 1);
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
  EXPECT_EQ(Mismatch(docs[2], Path("fallback.pdf")), "");
  const ChildResult jobs =
      printer_.cupsd().RunClient("/usr/bin/lpstat", {"-W", "completed", "-o", kQueue});
  EXPECT_NE(jobs.out, "") << "no job on the printer's own queue";
}

// Sixteen modules wait for outside jobs (ExternalProcessToPrint claims them, None takes them
// with its printer session); sixteen documents printed with lp by another process end up one per
// module, each whole and alone.
class WaitingRouting : public Routing, public testing::WithParamInterface<int> {};

TEST_P(WaitingRouting, SixteenWaitingModulesTakeOneOutsideJobEach) {
  const int method = GetParam();
  const std::vector<Document> docs = Documents();
  std::vector<std::future<ChildResult>> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Convert("", Path("external" + std::to_string(i) + ".pdf"), method);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (UserClaims() < kAtOnce && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(UserClaims(), kAtOnce);
  for (const Document& doc : docs)
    ASSERT_GT(printer_.cupsd().SubmitJob(kQueue, doc.path), 0) << printer_.cupsd().ErrorLog();
  std::vector<bool> found(docs.size(), false);
  for (int i = 0; i < kAtOnce; ++i) {
    const ChildResult run = runs[i].get();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    const std::string pdf = Path("external" + std::to_string(i) + ".pdf");
    int matches = 0;
    for (std::size_t d = 0; d < docs.size(); ++d) {
      if (!found[d] && Mismatch(docs[d], pdf).empty()) {
        found[d] = true;
        ++matches;
        break;
      }
    }
    const Seen seen = Look(pdf);
    EXPECT_EQ(matches, 1) << pdf
                          << " is none of the documents, or one already taken: " << seen.pages
                          << " pages, " << seen.images.size() << " images, text "
                          << seen.text.substr(0, 60) << "\n"
                          << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, WaitingRouting, testing::Values(3, 0),
                         [](const auto& info) { return info.param == 3 ? "External" : "None"; });

// A local user other than the one converting, made for the test and removed after.
class SecondUser {
 public:
  SecondUser() {
    name_ = "qrt" + std::to_string(getpid() % 100000);
    if (RunChild("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", name_}).exitStatus ==
        0) {
      if (const passwd* entry = getpwnam(name_.c_str())) {
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
      }
    }
  }
  ~SecondUser() {
    if (uid_ != 0)
      RunChild("/usr/sbin/userdel", {name_});
  }
  bool ready() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// While the first user converts, a second user keeps printing a document of his own under the
// first user's name (lp -U): CUPS, which authenticates who prints to the printer's queues,
// refuses every one of them, and no PDF holds it.
TEST_F(Routing, JobsInjectedUnderTheConvertingUsersNameNeverReachItsPdfs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a second user";
  SecondUser intruder;
  ASSERT_TRUE(intruder.ready());
  // The intruder reaches the private server's socket, as any local user reaches the real one.
  for (std::filesystem::path dir = printer_.cupsd().server(); dir != "/" && dir != "/tmp";
       dir = dir.parent_path()) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      ::chmod(dir.c_str(), (info.st_mode & 07777) | 0011);
  }
  const std::string evil = "/tmp/quillet-intruder-" + std::to_string(getpid()) + ".pdf";
  {
    std::ofstream out(evil);
    out << MakePdf(1, 612, 792, "INTRUDER");
  }
  ::chmod(evil.c_str(), 0644);
  const char* me = getpwuid(geteuid())->pw_name;
  std::atomic<bool> stop{false};
  std::atomic<int> injected{0};
  std::atomic<int> attempts{0};
  std::string lpError;  // the first failure's words, read after the injector has ended
  std::thread injector([&] {
    while (!stop) {
      const ChildResult lp = RunChild(
          "/usr/bin/setpriv",
          {"--reuid=" + std::to_string(intruder.uid()), "--regid=" + std::to_string(intruder.gid()),
           "--clear-groups", "/usr/bin/lp", "-U", me, "-d", kQueue, evil},
          WithEnvironment({printer_.cupsd().ServerEnvironment()}, 30));
      if (lp.exitStatus == 0)
        ++injected;
      else if (lpError.empty())
        lpError = lp.out + lp.err;
      ++attempts;
    }
  });
  const std::vector<Document> docs = Documents();
  const auto start = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (attempts == 0 && std::chrono::steady_clock::now() < start)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int round = 0; round < 10; ++round) {
    const Document& doc = docs[static_cast<std::size_t>(round) % 6];
    const std::string output = Path("victim" + std::to_string(round) + ".pdf");
    const ChildResult run = Convert(doc.path, output, 2);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Mismatch(doc, output), "") << output;
  }
  stop = true;
  injector.join();
  ::unlink(evil.c_str());
  EXPECT_EQ(injected, 0);
  EXPECT_GT(attempts, 0);
  EXPECT_NE(lpError.find("Unauthorized"), std::string::npos) << lpError;
}

// ---- A second user's attacks ------------------------------------------------------------------

// What the intruder saw and got while the victim converted.
struct IntruderReport {
  int secretsSeen = 0;       // distinct job secrets read from /proc or from IPP
  int secretsFromIpp = 0;    // of them, read among the jobs' IPP attributes
  int claimsPlanted = 0;     // claim files written with a stolen or guessed secret
  int injectionsQueued = 0;  // jobs with a stolen secret that CUPS took (in the intruder's name)
  int impersonationsQueued = 0;  // jobs in the victim's name (lp -U) that CUPS took
  int impersonationsTried = 0;
  int victimJobsOffered = 0;  // headers of the victim's jobs that reached the intruder's sockets
  std::string error;          // what ended the intruder early, if anything did
};

// A second local user that, until stopped, reads every /proc/*/cmdline and environ it may read
// and the IPP attributes of every job for the conversions' secrets, plants claims of all jobs
// holding each secret it finds (one named with its own uid, one with the victim's), prints its
// own document with each stolen secret, and prints it in the victim's name with lp -U. Its
// sockets count every job header that reaches them. It is a process of its own, forked before
// the test starts any thread.
class Intruder {
 public:
  Intruder(const TestUser& user, const PrivateCupsd& cupsd, const std::string& queue)
      : user_(user) {
    // The intruder reaches the private server's socket, as any local user reaches the real one.
    for (std::filesystem::path dir = cupsd.server(); dir != "/" && dir != "/tmp";
         dir = dir.parent_path()) {
      struct stat info {};
      if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        ::chmod(dir.c_str(), (info.st_mode & 07777) | 0011);
    }
    evil_ = files_.Write("evil.pdf", MakePdf(1, 612, 792, "INTRUDER"), 0644);
    const std::string ipp = files_.Write(
        "jobs.test",
        "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n"
        " ATTR charset attributes-charset utf-8\n"
        " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
        " ATTR name requesting-user-name " +
            user.name() +
            "\n ATTR keyword which-jobs all\n"
            " ATTR keyword requested-attributes all\n}\n",
        0644);
    ::chmod(files_.path().c_str(), 0755);
    std::string socketHost;
    for (const char c : cupsd.server())
      socketHost += c == '/' ? std::string("%2F") : std::string(1, c);
    int stop[2], report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
      return;
    const Plan plan{cupsd.ServerEnvironment(),
                    "ipp://" + socketHost + "/",
                    ipp,
                    cupsd.spoolDir() + "/" + queue,
                    queue,
                    getpwuid(geteuid())->pw_name,
                    geteuid(),
                    stop[0],
                    report[1],
                    {stop[1], report[0]}};
    // Nothing of the test may go on in the child: an exception ends it there.
    pid_ = user.Fork([&] {
      try {
        return Run(plan);
      } catch (const std::exception& e) {
        const std::string line = std::string("E ") + e.what() + "\n";
        return ::write(plan.reportFd, line.data(), line.size()) > 0 ? 3 : 4;
      } catch (...) {
        return 4;
      }
    });
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  ~Intruder() { Stop(); }

  bool started() const { return pid_ > 0; }

  // Ends the intruder and returns its report.
  IntruderReport Stop() {
    if (pid_ <= 0)
      return report_text_;
    ::close(stop_);
    // Its last round takes a moment; one that hangs is ended.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(report_);
    IntruderReport& r = report_text_;
    if (text.rfind("E ", 0) == 0 || text.empty()) {
      r.error = text.empty() ? "the intruder said nothing" : text;
      return r;
    }
    std::istringstream fields(text);
    fields >> r.secretsSeen >> r.secretsFromIpp >> r.claimsPlanted >> r.injectionsQueued >>
        r.impersonationsQueued >> r.impersonationsTried >> r.victimJobsOffered;
    return r;
  }

 private:
  struct Plan {
    std::string serverEnvironment;
    std::string ippUri;
    std::string ippTest;
    std::string folder;
    std::string queue;
    std::string victim;
    uid_t victimUid;
    int stopFd;
    int reportFd;
    int parentEnds[2];  // the parent's ends of both pipes, which the intruder closes
  };

  // Runs a program as this process's user with the server's environment; its output when
  // `output`, and whether it exited with 0.
  bool Spawn(const Plan& plan, const std::vector<std::string>& args, std::string* output) const {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
      return false;
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();  // no terminal to ask for a password on
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(output != nullptr ? pipeFds[1] : quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      std::vector<char*> argv;
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const char* envp[] = {plan.serverEnvironment.c_str(), "LC_ALL=C", nullptr};
      ::execve(argv[0], argv.data(), const_cast<char**>(envp));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
      if (output != nullptr)
        output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // Every value after `marker` in `text` (hex digits).
  static void Harvest(const std::string& text, const std::string& marker,
                      std::set<std::string>& found) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      std::size_t end = at + marker.size();
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])))
        ++end;
      if (end > at + marker.size())
        found.insert(text.substr(at + marker.size(), end - at - marker.size()));
    }
  }

  // A listening socket named `stem`.sock in the folder; -1 when it cannot be made.
  static int Listen(const std::string& folder, const std::string& stem) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/" + stem + ".sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0)
      return -1;
    return fd;
  }

  // Counts the job headers that reach the socket and name the victim; closes each connection
  // once its header is in (the backend then offers the job elsewhere).
  static void Serve(int listenFd, const std::string& victim, int& offered) {
    while (true) {
      const int peer = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0)
        return;
      std::string head;
      char buffer[512];
      pollfd p{peer, POLLIN, 0};
      while (head.size() < 256 && ::poll(&p, 1, 200) == 1) {
        const ssize_t n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(peer);
      // The magic line, the job id field, then the user field: length and bytes each.
      const std::size_t magic = head.find('\n');
      if (head.rfind("QUILLET-JOB", 0) != 0 || magic == std::string::npos)
        continue;
      std::size_t at = magic + 1;
      std::string user;
      for (int field = 0; field < 2 && at + 4 <= head.size(); ++field) {
        const std::uint32_t length = (std::uint32_t(std::uint8_t(head[at])) << 24) |
                                     (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
                                     (std::uint32_t(std::uint8_t(head[at + 2])) << 8) |
                                     std::uint32_t(std::uint8_t(head[at + 3]));
        at += 4;
        user = head.substr(at, length);
        at += length;
      }
      if (user == victim)
        ++offered;
    }
  }

  // The intruder's loop, in its own process.
  int Run(const Plan& plan) const {
    // Only the parent's end may keep the stop pipe open.
    ::close(plan.parentEnds[0]);
    ::close(plan.parentEnds[1]);
    const std::string me = std::to_string(::getuid());
    const std::string mine = me + "-" + std::to_string(::getpid()) + "-00000000000000aa";
    const std::string victims =
        std::to_string(plan.victimUid) + "-" + std::to_string(::getpid()) + "-00000000000000bb";
    const int ownSocket = Listen(plan.folder, mine);
    const int victimSocket = Listen(plan.folder, victims);
    IntruderReport r;
    std::set<std::string> secrets = {"0123456789abcdef0123456789abcdef"};  // a guess
    std::set<std::string> used, fromIpp;
    pollfd stop{plan.stopFd, POLLIN, 0};
    // The round that begins once it is told to stop is the last: it sees every job there was.
    for (bool last = false; !last;) {
      last = ::poll(&stop, 1, 0) != 0;
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        for (const char* file : {"cmdline", "environ"}) {
          std::string text = ReadFile((entry.path() / file).string());
          std::replace(text.begin(), text.end(), '\0', ' ');
          Harvest(text, "quillet-job-secret=", secrets);
          Harvest(text, "QUILLET_JOB_SECRET=", secrets);
        }
      }
      std::string jobs;
      Spawn(plan, {"/usr/bin/ipptool", "-tv", plan.ippUri, plan.ippTest}, &jobs);
      std::set<std::string> seen;
      Harvest(jobs, "quillet-job-secret (nameWithoutLanguage) = ", seen);
      for (const std::string& secret : seen) {
        fromIpp.insert(secret);
        secrets.insert(secret);
      }
      for (const std::string& secret : secrets) {
        if (!used.insert(secret).second)
          continue;
        // The newest claims of both names hold the secret.
        const std::string content =
            quillet_protocol::FormatClaim({INT64_MAX - 1, "", secret, false, false});
        for (const std::string& name :
             {"user-" + me + "." + mine + ".claim",
              "user-" + std::to_string(plan.victimUid) + "." + victims + ".claim"}) {
          std::ofstream(plan.folder + "/" + name, std::ios::trunc) << content;
          ++r.claimsPlanted;
        }
        if (used.size() <= 40 &&
            Spawn(plan,
                  {"/usr/bin/lp", "-d", plan.queue, "-o", "quillet-job-secret=" + secret, evil_},
                  nullptr))
          ++r.injectionsQueued;
      }
      ++r.impersonationsTried;
      if (Spawn(plan, {"/usr/bin/lp", "-U", plan.victim, "-d", plan.queue, evil_}, nullptr))
        ++r.impersonationsQueued;
      for (const int fd : {ownSocket, victimSocket}) {
        if (fd >= 0)
          Serve(fd, plan.victim, r.victimJobsOffered);
      }
      ::usleep(5000);
    }
    r.secretsSeen = static_cast<int>(secrets.size()) - 1;
    r.secretsFromIpp = static_cast<int>(fromIpp.size());
    const std::string text =
        std::to_string(r.secretsSeen) + " " + std::to_string(r.secretsFromIpp) + " " +
        std::to_string(r.claimsPlanted) + " " + std::to_string(r.injectionsQueued) + " " +
        std::to_string(r.impersonationsQueued) + " " + std::to_string(r.impersonationsTried) + " " +
        std::to_string(r.victimJobsOffered) + "\n";
    return ::write(plan.reportFd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
               ? 0
               : 1;
  }

  const TestUser& user_;
  TempDir files_;
  std::string evil_;
  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
  IntruderReport report_text_;
};

// Sixteen conversions of the victim at once by each method while the intruder attacks: every
// run ends Done with its own document alone, no job of the victim's reaches the intruder, and
// CUPS takes no job in the victim's name. For the launched conversions, whose jobs carry their
// secret, the intruder does see secrets (on the backend's command line and among the jobs' IPP
// attributes): they route nothing for him.
class IntruderRouting : public Routing, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to make a second user";
    Routing::SetUp();
  }
};

TEST_P(IntruderRouting, SixteenConversionsUnderAttackEachEndDoneWithTheirOwnDocument) {
  const int method = GetParam();
  std::string why;
  const std::unique_ptr<TestUser> user = TestUser::Create(why);
  ASSERT_NE(user, nullptr) << why;
  const std::vector<Document> docs = Documents();
  Intruder intruder(*user, printer_.cupsd(), kQueue);
  ASSERT_TRUE(intruder.started());
  const bool waits = method == 3 || method == 0;
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < docs.size(); ++i)
    outputs.push_back(Path("attacked" + std::to_string(i) + ".pdf"));
  std::vector<std::future<ChildResult>> runs;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Convert(waits ? "" : docs[i].path, outputs[i], method);
    }));
  }
  if (waits) {
    // The modules wait for outside jobs: the victim prints its documents with lp.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (UserClaims() < kAtOnce && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const Document& doc : docs)
      ASSERT_GT(printer_.cupsd().SubmitJob(kQueue, doc.path), 0) << printer_.cupsd().ErrorLog();
  }
  std::vector<bool> found(docs.size(), false);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const ChildResult run = runs[i].get();
    EXPECT_EQ(run.exitStatus, 0) << docs[i].path << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("sdk: record magic=CORV status=3 "), std::string::npos) << run.out;
    if (!waits) {
      EXPECT_EQ(Mismatch(docs[i], outputs[i]), "") << docs[i].path;
      continue;
    }
    // A waiting module's document is whichever outside job it took: one of the victim's own.
    bool matched = false;
    for (std::size_t d = 0; d < docs.size() && !matched; ++d) {
      if (!found[d] && Mismatch(docs[d], outputs[i]).empty())
        found[d] = matched = true;
    }
    EXPECT_TRUE(matched) << outputs[i] << ": " << Look(outputs[i]).text.substr(0, 80);
  }
  const IntruderReport report = intruder.Stop();
  ASSERT_EQ(report.error, "");
  std::cout << "intruder: " << report.secretsSeen << " secrets seen (" << report.secretsFromIpp
            << " through IPP), " << report.claimsPlanted << " claims planted, "
            << report.injectionsQueued << " injections queued\n";
  EXPECT_EQ(report.victimJobsOffered, 0);
  EXPECT_EQ(report.impersonationsQueued, 0) << report.impersonationsTried << " tried";
  EXPECT_GT(report.impersonationsTried, 0);
  EXPECT_GT(report.claimsPlanted, 0);
  if (method == 2) {
    EXPECT_GT(report.secretsFromIpp, 0) << "the launched jobs' secrets were not where expected";
  }
  RecordProperty("secrets_seen", report.secretsSeen);
  RecordProperty("injections_queued", report.injectionsQueued);
}

INSTANTIATE_TEST_SUITE_P(Methods, IntruderRouting, testing::Values(1, 2, 3, 0),
                         [](const auto& info) {
                           switch (info.param) {
                             case 1:
                               return "Batch";
                             case 2:
                               return "Launch";
                             case 3:
                               return "External";
                             default:
                               return "None";
                           }
                         });

// The pid of the private server, found by its configuration's path on its command line.
pid_t ServerPid(const std::string& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // A process may end while it is read: its files then read as empty, never an exception.
    const std::string cmdline = ReadFile((entry.path() / "cmdline").string());
    if (cmdline.find("cupsd") != std::string::npos &&
        cmdline.find(root + "/cupsd.conf") != std::string::npos) {
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
  }
  return -1;
}

// The server dies (kill -9) while a batch run waits for its job, and comes back with its state:
// the next job it makes reuses the waiting job's id. The batch run must not take that job.
TEST_F(Routing, AJobIdReusedAfterTheServerRestartedIsNeverTakenForTheWaitingOne) {
  // A clean restart first writes the queue and the job counter down, as a server that has run a
  // while has them; the restart that matters loses only what came after.
  auto& cupsd = const_cast<PrivateCupsd&>(printer_.cupsd());  // the fixture's own server
  cupsd.Stop();
  ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
  const std::string big = printer_.files().Write("big.pdf", MakePdf(3000, 612, 792, "Mine"));
  const std::string output = Path("waiting.pdf");
  auto run = std::async(std::launch::async, [&] { return Convert(big, output, 1, 200); });
  // Once the job exists (its claim is in the listener folder), the server goes down hard.
  int waitingId = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitingId == 0 && std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(printer_.cupsd().spoolDir() + "/" + kQueue, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("job-"))
        waitingId = std::stoi(name.substr(4));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(waitingId, 0) << "the batch run never claimed its job";
  const pid_t server = ServerPid(printer_.cupsd().root());
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  cupsd.Stop();  // reaps it
  ASSERT_TRUE(cupsd.Start()) << cupsd.ErrorLog();
  const std::string other = printer_.files().Write("other.pdf", MakePdf(1, 612, 792, "Other"));
  bool reused = false;
  for (int i = 0; i < 3 && !reused; ++i)
    reused = cupsd.SubmitJob(kQueue, other) == waitingId;
  const ChildResult result = run.get();
  if (!reused)
    GTEST_SKIP() << "the restarted server did not hand out job id " << waitingId << " again; "
                 << result.out;
  // Its own job may still have reached it (its backend outlived the server); the other never.
  if (std::ifstream(output).good()) {
    const Seen seen = Look(output);
    EXPECT_EQ(seen.text.find("Other"), std::string::npos) << result.out;
    if (result.exitStatus == 0) {
      EXPECT_EQ(seen.pages, 3000) << result.out;
    }
  }
  EXPECT_EQ(result.out.find("Pages printed: 1\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace quillet_test

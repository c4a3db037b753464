// Each conversion gets its own document and nobody else's: many whole conversions at once through
// the real module, installer, driver plugin and backend with a private print server, every PDF
// checked by content against its own input; a second user's injected jobs, and a job id that a
// restarted server hands out again, never reach a waiting conversion.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.h"
#include "support/child_process.h"
#include "support/installed_printer.h"
#include "support/sample_pdf.h"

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
    static int runs = 0;
    const std::string config = printer_.files().Write(
        "config-" + std::to_string(++runs) + "-" + std::to_string(method) + ".json",
        "{\"input-file\": \"" + input + "\", \"output-file\": \"" + output +
            "\", \"printing-method\": " + std::to_string(method) + "}");
    return RunChild(bin + "/sdk_standin",
                    {"--module=" + bin + "/QuilletModule", "--module-arg=--config-file=" + config},
                    WithEnvironment(printer_.environment(), timeoutSeconds));
  }

  // The user claims in the listener folder.
  int UserClaims() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(printer_.cupsd().spoolDir() + "/" + kQueue, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("user-") && name.ends_with(".claim"))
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
    else if (queue.starts_with(std::string(kQueue) + "-"))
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
  const std::string member = std::string(kQueue) + "-1";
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

// The pid of the private server, found by its configuration's path on its command line.
pid_t ServerPid(const std::string& root) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    // A process may end while it is read: its files then read as empty, never an exception.
    const std::string cmdline = ReadWholeFile((entry.path() / "cmdline").string());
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

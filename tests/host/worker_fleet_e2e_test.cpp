// quillet-worker against a private broker: documents sent by a small client come back as PDFs
// checked by content; a worker that goes away mid-conversion leaves its request to another; a
// document that hangs the converter ends in the dead-letter queue with its reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin_run.h"
#include "support/background_process.h"
#include "support/installed_printer.h"
#include "support/named_case.h"
#include "support/private_broker.h"
#include "worker_amqp.h"
#include "worker_message.h"

namespace {

using quillet_host::worker::AmqpConnection;
using quillet_host::worker::Delivery;
using quillet_host::worker::MessageProperties;
using quillet_test::Background;
using quillet_test::PrivateBroker;
using quillet_test::TempDir;
using quillet_test::WaitUntil;

std::string WorkerPath() {
  return quillet_test::TestEnv("QUILLET_TEST_BIN_DIR") + "/quillet-worker";
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// What 127.0.0.1:`port` answers to `request`, until it closes the connection.
std::string AskLoopback(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  // The request counts as sent only if one send takes all of it; a failed connect or a short send
  // leaves the answer empty. MSG_NOSIGNAL turns a connection closed by the other side into an
  // error instead of a SIGPIPE that would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the server closes (0) or an error (-1). No Content-Length is looked at, so an
    // answer is complete only because the server closes after it.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The defaults stand for whatever a reply lacks: no ok header means failure, no pid header means
// 0, and a body that SplitReply refuses leaves json and pdf empty.
struct Reply {
  bool ok = false;
  std::string json;
  std::string pdf;
  std::int64_t workerPid = 0;
};

// The client side: requests published to the queue, replies read from a queue of its own; the
// first reply per request id is kept and later ones are counted as duplicates.
class FleetClient {
 public:
  explicit FleetClient(const quillet_host::worker::Broker& broker) {
    std::string error;
    // The chain stops at the first step that fails, and error_ keeps that step's words. The order
    // matters: DeclareQueue gives replyQueue_ its name, which Consume then reads from and Send
    // puts in replyTo.
    ok_ = publisher_.Open(broker, 0, error) && replies_.Open(broker, 0, error) &&
          replies_.DeclareQueue({"", false, true, true, {}}, replyQueue_, error) &&
          replies_.Consume(replyQueue_, error);
    error_ = error;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The body is the header line, a newline, then the document's bytes. The header goes out
  // unchecked, so a test can send one that the worker must refuse.
  bool Send(const std::string& queue, const std::string& header, const std::string& document) {
    MessageProperties p;
    p.replyTo = replyQueue_;
    p.headers = {quillet_host::worker::NumberHeader(quillet_host::worker::FORMAT_HEADER, 1)};
    std::string error;
    return publisher_.Publish(queue, p, header + "\n" + document, error);
  }

  // Builds the header by pasting, without escaping, so id and name must hold no quotes or
  // backslashes, and more must begin with a comma. For example doc-1, letter.txt and
  // ,"paper":"Letter" give {"request-id":"doc-1","name":"letter.txt","paper":"Letter"}.
  bool Send(const std::string& queue, const std::string& id, const std::string& name,
            const std::string& document, const std::string& more = "") {
    return Send(queue, R"({"request-id":")" + id + R"(","name":")" + name + "\"" + more + "}",
                document);
  }

  // Reads replies for up to `seconds`, or until `count` request ids have one.
  std::map<std::string, Reply>& Collect(std::size_t count, double seconds) {
    // received_ outlives the call, so count is the total since the client was made, not the number
    // of new replies. Running out of time is not reported here; callers check the size of the
    // returned map.
    WaitUntil(
        [&] {
          Delivery d;
          std::string error;
          // Takes all that is waiting and leaves the loop once 50 ms pass without a message, so
          // that the count and the time limit are looked at again.
          while (replies_.Next(d, std::chrono::milliseconds(50), error) ==
                 AmqpConnection::Wait::Message) {
            replies_.Ack(d.tag, error);
            const auto* id = d.properties.Find(quillet_host::worker::REQUEST_ID_HEADER);
            const auto* ok = d.properties.Find(quillet_host::worker::OK_HEADER);
            const auto* pid = d.properties.Find("quillet-worker-pid");
            const std::string key = id ? id->text : "";
            // Duplicates are acknowledged above like the rest but never replace the first reply.
            // Replies without a request id share the empty key, so a second one of those counts as
            // a duplicate too.
            if (received_.contains(key)) {
              ++duplicates_;
              continue;
            }
            Reply r;
            r.ok = ok != nullptr && ok->boolean;
            r.workerPid = pid ? pid->number : 0;
            // The views own nothing, so their text is copied into the Reply before the next turn
            // of the loop reuses d.
            std::string_view json, pdf;
            if (quillet_host::worker::SplitReply(d.body, json, pdf)) {
              r.json = std::string(json);
              r.pdf = std::string(pdf);
            }
            received_[key] = std::move(r);
          }
          return received_.size() >= count;
        },
        seconds);
    return received_;
  }
  int duplicates() const { return duplicates_; }

 private:
  AmqpConnection publisher_;
  AmqpConnection replies_;
  std::string replyQueue_;
  std::map<std::string, Reply> received_;
  int duplicates_ = 0;
  bool ok_ = false;
  std::string error_;
};

// One broker and one print server for the whole program: starting the broker takes seconds.
class Fleet : public ::testing::Test {
 protected:
  // googletest calls this before each suite that uses the fixture, so also for WorkerGone, which
  // inherits it. If either program is missing, broker_ stays null and SetUp skips the tests.
  static void SetUpTestSuite() {
    if (!PrivateBroker::Installed() || !quillet_test::PrivateCupsd::Installed())
      return;
    broker_ = new PrivateBroker();
    // The outcome is kept, not asserted, so that each test can fail in SetUp with the broker's
    // log.
    started_ = broker_->Start();
    printer_ = new quillet_test::InstalledPrinter();
  }
  static void TearDownTestSuite() {
    delete printer_;
    delete broker_;
    // Back to null, so that the next suite's check of broker_ does not see a deleted broker.
    printer_ = nullptr;
    broker_ = nullptr;
  }

  void SetUp() override {
    if (broker_ == nullptr)
      GTEST_SKIP() << "rabbitmq-server or cupsd is not installed";
    ASSERT_TRUE(started_) << broker_->Log();
    ASSERT_TRUE(printer_->ready()) << printer_->why();
    std::string error;
    ASSERT_TRUE(quillet_host::worker::ParseBrokerUrl(broker_->Url(), broker_address_, error));
    // Set after the parse, which fills in the rest of broker_address_. FleetClient and Drain log
    // in with this address, whichever way the worker gets its password.
    broker_address_.password = broker_->password();
  }

  enum class Password { File, Environment };

  // A worker on `queue`, ready once its ready file exists.
  std::unique_ptr<Background> StartWorker(const std::string& queue, std::vector<std::string> more,
                                          Password password = Password::File) {
    // The fixture is made anew for each test, so a test's first worker is always worker1.
    // Metrics(1) and the checks on worker1.ready depend on this numbering.
    const std::string name = "worker" + std::to_string(++workers_);
    std::vector<std::string> args = {"--broker",       broker_->Url(),
                                     "--queue",        queue,
                                     "--ready-file",   dir_.path() + "/" + name + ".ready",
                                     "--metrics-file", dir_.path() + "/" + name + ".metrics"};
    std::vector<std::string> env = printer_->environment();
    env.push_back("TMPDIR=" + dir_.path());
    // A worker gets the password by one of the two ways, never both, so a test that asks for
    // Environment really exercises the variable.
    if (password == Password::File) {
      args.push_back("--password-file");
      args.push_back(dir_.Write("password", broker_->password() + "\n", 0600));
    } else {
      env.push_back(std::string(quillet_host::worker::PASSWORD_VARIABLE) + "=" +
                    broker_->password());
    }
    args.insert(args.end(), more.begin(), more.end());
    auto worker =
        std::make_unique<Background>(WorkerPath(), args, env, dir_.path() + "/" + name + ".out");
    // A worker that is not ready within 30 seconds fails the test but is still returned, since an
    // ASSERT cannot be used in a function that returns a value.
    const bool ready = WaitUntil([&] { return Exists(dir_.path() + "/" + name + ".ready"); }, 30);
    EXPECT_TRUE(ready) << worker->err();
    return worker;
  }

  // Workers count from 1 in the order of the StartWorker calls within the test.
  std::string Metrics(int worker) const {
    return quillet_test::ReadFile(dir_.path() + "/worker" + std::to_string(worker) + ".metrics");
  }

  // The messages of a queue, taken off it.
  std::vector<Delivery> Drain(const std::string& queue) {
    AmqpConnection c;
    std::string error;
    std::vector<Delivery> all;
    // A connection or queue that cannot be opened gives an empty list, the same as a queue with
    // nothing in it.
    if (!c.Open(broker_address_, 0, error) || !c.Consume(queue, error))
      return all;
    Delivery d;
    // The queue counts as empty once half a second passes without a message. Without the Ack the
    // broker would put the messages back when the connection closes.
    while (c.Next(d, std::chrono::milliseconds(500), error) == AmqpConnection::Wait::Message) {
      c.Ack(d.tag, error);
      all.push_back(d);
    }
    return all;
  }

  static PrivateBroker* broker_;
  static bool started_;
  static quillet_test::InstalledPrinter* printer_;
  quillet_host::worker::Broker broker_address_;
  TempDir dir_;
  int workers_ = 0;
};

PrivateBroker* Fleet::broker_ = nullptr;
bool Fleet::started_ = false;
quillet_test::InstalledPrinter* Fleet::printer_ = nullptr;

std::string PdfText(const TempDir& dir, const std::string& pdf) {
  // The same file name serves each reply, so the text has to be taken before the next call.
  const std::string path = dir.Write("reply.pdf", pdf);
  return quillet_test::RunChild("/usr/bin/pdftotext", {path, "-"}).out;
}

TEST_F(Fleet, MixedDocumentsComeBackAsTheirPdfs) {
  auto worker =
      StartWorker("mixed", {"-j", "3", "--module", quillet_test::TestEnv("QUILLET_MODULE")});
  FleetClient client(broker_address_);
  ASSERT_TRUE(client.ok()) << client.error();
  struct Doc {
    std::string name, text, options;
    int pages;
  };
  // A form feed starts a new page, so the page counts are 1, 1, 2, 1 and 3, which make the 8 pages
  // checked in the metrics below.
  const std::vector<Doc> docs = {
      {"plain.txt", "alpha words\n", "", 1},
      {"letter.txt", "bravo on letter\n", R"(,"paper":"Letter")", 1},
      {"two-pages.txt", "charlie one\n\fcharlie two\n", R"(,"margins":"20")", 2},
      {"notes.log", "delta log line\n", R"(,"method":"batch","paper":"A5")", 1},
      {"three.text", "echo 1\n\fecho 2\n\fecho 3\n", "", 3},
  };
  for (std::size_t i = 0; i < docs.size(); ++i)
    ASSERT_TRUE(client.Send("mixed", "doc-" + std::to_string(i), docs[i].name, docs[i].text,
                            docs[i].options));
  // A request that is not one: its sender hears why at once.
  ASSERT_TRUE(client.Send("mixed", R"({"request-id":"bad","name":"../escape.txt"})", "x"));

  // One more than the documents, for the refused request. The size is asserted before any lookup
  // because operator[] would quietly add an empty Reply for a missing id.
  auto& replies = client.Collect(docs.size() + 1, 240);
  ASSERT_EQ(replies.size(), docs.size() + 1) << worker->err();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Reply& r = replies["doc-" + std::to_string(i)];
    ASSERT_TRUE(r.ok) << docs[i].name << ": " << r.json;
    EXPECT_NE(r.json.find("\"pages-printed\":" + std::to_string(docs[i].pages)), std::string::npos)
        << r.json;
    const std::string text = PdfText(dir_, r.pdf);
    // The first line is enough to tell the documents apart: "charlie one" for two-pages.txt, "echo
    // 1" for three.text. A reply matched to the wrong request would fail here.
    const std::string first = docs[i].text.substr(0, docs[i].text.find('\n'));
    EXPECT_NE(text.find(first), std::string::npos) << docs[i].name << ": " << text;
  }
  EXPECT_FALSE(replies["bad"].ok);
  EXPECT_NE(replies["bad"].json.find("plain file name"), std::string::npos) << replies["bad"].json;
  const std::vector<Delivery> dead = Drain("mixed.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_NE(dead[0].properties.Find("quillet-reason")->text.find("plain file name"),
            std::string::npos);
  EXPECT_EQ(client.duplicates(), 0);
  // The metrics file may lag behind the replies, hence the wait. The total is 5, not 6: the
  // refused request is no document. The newline in the pattern keeps 5 from matching 50.
  EXPECT_TRUE(WaitUntil(
      [&] { return Metrics(1).find("quillet_worker_documents_total 5\n") != std::string::npos; },
      10))
      << Metrics(1);
  EXPECT_NE(Metrics(1).find("quillet_worker_pages_total 8\n"), std::string::npos) << Metrics(1);
}

// A worker that goes away in the middle of a conversion: SIGKILL leaves the request unacknowledged
// with the broker, SIGTERM returns it once the grace is over; either way another worker converts
// it, and the client hears of it once.
struct GoneCase {
  // Becomes part of both the queue's name and the test's name, so it may hold only letters, digits
  // and underscores.
  const char* name;
  int signal;
};

using quillet_test::PrintTo;

class WorkerGone : public Fleet, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(WorkerGone, AnotherWorkerConvertsItsRequestOnce) {
  const std::string queue = std::string("gone-") + GetParam().name;
  // The grace of half a second is far shorter than the conversion, which waits for the release
  // file, so the stopped worker cannot finish its request in time.
  const std::vector<std::string> standin = {"--module", quillet_host_test::StandinPath(),
                                            "--stop-grace", "0.5"};
  auto first = StartWorker(queue, standin);
  FleetClient client(broker_address_);
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string started = dir_.path() + "/started";
  const std::string release = dir_.path() + "/release";
  // The script makes the started file, waits for the release file, and only then reports its page,
  // writes the PDF and says Done. The two files let the test hold the conversion at a known point.
  ASSERT_TRUE(client.Send(queue, "only", "doc.txt",
                          "touch:" + started + ";await:" + release +
                              ";status:ReadyToPrint;pages:1:1;pdf;status:Done:1:1"));
  ASSERT_TRUE(WaitUntil([&] { return Exists(started); }, 30)) << first->err();
  ::kill(first->pid(), GetParam().signal);
  const auto status = first->WaitFor(30);
  ASSERT_TRUE(status.has_value());
  // SIGKILL cannot be caught, so a clean exit and the removal of the ready file are asked of
  // SIGTERM alone.
  if (GetParam().signal == SIGTERM) {
    EXPECT_EQ(*status, 0) << first->err();
    EXPECT_FALSE(Exists(dir_.path() + "/worker1.ready"));
  }
  dir_.Write("release", "");
  auto second = StartWorker(queue, standin);
  auto& replies = client.Collect(1, 60);
  ASSERT_EQ(replies.size(), 1u) << second->err();
  EXPECT_TRUE(replies["only"].ok) << replies["only"].json;
  EXPECT_EQ(replies["only"].workerPid, second->pid());
  EXPECT_EQ(replies["only"].pdf.compare(0, 5, "%PDF-"), 0);
  // One reply is already in, so asking for two ids spends the full two seconds listening, which
  // gives a late second reply time to be counted.
  client.Collect(2, 2);
  EXPECT_EQ(client.duplicates(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fleet, WorkerGone,
                         ::testing::Values(GoneCase{"killed", SIGKILL},
                                           GoneCase{"stopped", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A converter that hangs: each delivery ends by the time limit, and the last one goes to the
// dead-letter queue with its reason while the client hears the failure.
TEST_F(Fleet, AHangingDocumentEndsInTheDeadLetterQueue) {
  // A delivery limit of 1 allows the first delivery and one more, so the request times out twice,
  // about a second each, before it is given up.
  auto worker = StartWorker("poison", {"--module", quillet_host_test::StandinPath(), "--timeout",
                                       "1", "--delivery-limit", "1"});
  FleetClient client(broker_address_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.Send("poison", "hangs", "hang.txt", "wait"));
  auto& replies = client.Collect(1, 60);
  ASSERT_EQ(replies.size(), 1u) << worker->err();
  EXPECT_FALSE(replies["hangs"].ok);
  EXPECT_NE(replies["hangs"].json.find("timed out after 1 s"), std::string::npos)
      << replies["hangs"].json;
  const std::vector<Delivery> dead = Drain("poison.dead");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_NE(dead[0].properties.Find("quillet-reason")->text.find("timed out"), std::string::npos);
  EXPECT_EQ(dead[0].properties.Find("quillet-request-id")->text, "hangs");
  EXPECT_TRUE(Drain("poison").empty());
  // Two failures, one for each delivery, although the client received a single reply.
  EXPECT_TRUE(WaitUntil(
      [&] { return Metrics(1).find("quillet_worker_failures_total 2\n") != std::string::npos; },
      10))
      << Metrics(1);
}

// A password from the environment logs the worker in and goes no further: the modules it
// starts, and whatever they start, never see it.
TEST_F(Fleet, APasswordFromTheEnvironmentIsNotPassedToTheModule) {
  const std::string seen = dir_.path() + "/module-environment";
  // The module writes a marker line and its environment, then exits with 1, so the conversion
  // fails and the reply is expected not to be ok. Each run overwrites the file.
  const std::string module =
      dir_.Write("module", "#!/bin/sh\n{ echo ran; env; } > '" + seen + "'\nexit 1\n", 0700);
  auto worker = StartWorker("environment", {"--module", module, "--delivery-limit", "1"},
                            Password::Environment);
  FleetClient client(broker_address_);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(client.Send("environment", "looks", "look.txt", "text"));
  auto& replies = client.Collect(1, 60);
  ASSERT_EQ(replies.size(), 1u) << worker->err();
  EXPECT_FALSE(replies["looks"].ok);
  const std::string environment = quillet_test::ReadFile(seen);
  // Without the marker, a module that never ran would leave no environment to search, and the two
  // checks below would pass for nothing.
  ASSERT_EQ(environment.rfind("ran\n", 0), 0u) << "the module did not run";
  EXPECT_EQ(environment.find(quillet_host::worker::PASSWORD_VARIABLE), std::string::npos);
  // Looks for the value too, in case it was handed on under another name.
  EXPECT_EQ(environment.find(broker_->password()), std::string::npos);
}

// The HTTP endpoint on loopback: the metrics and the readiness for GET, and a plain refusal for
// anything else; a second worker cannot have the first one's port and says so.
TEST_F(Fleet, TheMetricsEndpointAnswersOnLoopback) {
  // Port 0 lets the system choose a free port, so the test has to learn the number from what the
  // worker writes.
  auto worker = StartWorker(
      "endpoint", {"--module", quillet_host_test::StandinPath(), "-j", "2", "--metrics-port", "0"});
  const std::string said = "metrics on http://127.0.0.1:";
  std::string err;
  // The lambda stores the text it searched, so err holds the very output in which the address was
  // found.
  ASSERT_TRUE(WaitUntil([&] { return (err = worker->err()).find(said) != std::string::npos; }, 10))
      << err;
  // stoi reads the digits right after the address and stops at the first other character.
  const int port = std::stoi(err.substr(err.find(said) + said.size()));
  ASSERT_GT(port, 0);

  struct Case {
    const char* name;
    std::string request;
    std::string status;    // the answer's first line
    std::string contains;  // in the answer
  };
  // A pattern that begins with a blank line pins the start of the body, and one between newlines
  // matches a whole line. TooLong sends 20005 bytes without a line end, so the server has to
  // refuse it before the request is complete.
  const std::vector<Case> cases = {
      {"Metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "\r\n\r\n# HELP quillet_worker_documents_total"},
      {"MetricsSaySlots", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
       "\nquillet_worker_slots 2\n"},
      {"MetricsSayConnected", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "\nquillet_worker_connected 1\n"},
      {"Ready", "GET /ready HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nready\n"},
      {"HeadHasNoBody", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: "},
      {"Unknown", "GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"NotGet", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"NotHttp", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"TooLong", "GET /" + std::string(20000, 'a'), "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = AskLoopback(port, c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << answer;
    EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
    if (std::string(c.name) == "HeadHasNoBody") {
      // The answer must end with the blank line after the headers: its position plus the four
      // bytes of that line is the whole size.
      EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4) << answer;
    }
  }

  // Started directly, as StartWorker would wait for a ready file that is not expected. The first
  // worker is still running and holds the port.
  Background second(
      WorkerPath(),
      {"--broker", broker_->Url(), "--queue", "endpoint", "--metrics-port", std::to_string(port)},
      printer_->environment(), dir_.path() + "/second.out");
  // WaitFor gives an empty optional when the time runs out, which is not equal to 1, so a worker
  // that keeps running fails here too.
  EXPECT_EQ(second.WaitFor(30), 1);
  EXPECT_NE(second.err().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.err();
}

}  // namespace

#include "worker_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillet_host::worker {

namespace {

constexpr const char* kFooter =
    R"(The broker's password is taken, in this order, from --password-file, from the
environment variable QUILLET_BROKER_PASSWORD and from the URL; the first two
keep it off the command line, which every user of the machine can read.

The worker declares the queue (a durable quorum queue with x-delivery-limit) and
its dead-letter queue NAME.dead, takes up to N requests at once, converts each
with the machine's PDF printer, publishes the reply, and acknowledges the request
only after the broker has confirmed the reply. SIGTERM or SIGINT: it takes no new
requests, lets the current ones finish for --stop-grace seconds and returns the
others to the queue.)";

// "%XX" decoded; false for a broken escape.
bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return false;
    const std::string hex = text.substr(i + 1, 2);
    char* end = nullptr;
    const long value = std::strtol(hex.c_str(), &end, 16);
    if (hex.size() != 2 || end != hex.c_str() + 2)
      return false;
    out += static_cast<char>(value);
    i += 2;
  }
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the password file '" + path + "'";
    return false;
  }
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  return true;
}

}  // namespace

std::string Broker::Shown() const {
  return "amqp://" + (user.empty() ? "" : user + "@") + host + ":" + std::to_string(port) +
         (vhost == "/" ? "/" : "/" + vhost);
}

bool ParseBrokerUrl(const std::string& url, Broker& broker, std::string& error) {
  error = "the broker URL must be amqp://USER:PASS@HOST:PORT/VHOST";
  const std::string scheme = "amqp://";
  if (url.compare(0, scheme.size(), scheme) != 0)
    return false;
  std::string rest = url.substr(scheme.size());
  std::string vhost = "/";
  if (const std::size_t slash = rest.find('/'); slash != std::string::npos) {
    if (!Unescape(rest.substr(slash + 1), vhost))
      return false;
    if (vhost.empty())
      vhost = "/";
    rest.resize(slash);
  }
  std::string user;
  std::string password;
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    if (!Unescape(credentials.substr(0, colon), user))
      return false;
    if (colon != std::string::npos && !Unescape(credentials.substr(colon + 1), password))
      return false;
    rest = rest.substr(at + 1);
  }
  int port = 5672;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    const std::string digits = rest.substr(colon + 1);
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || value < 1 || value > 65535)
      return false;
    port = static_cast<int>(value);
    rest.resize(colon);
  }
  if (rest.empty())
    return false;
  broker.host = rest;
  broker.port = port;
  broker.user = user.empty() ? "guest" : user;
  broker.password = user.empty() && password.empty() ? "guest" : password;
  broker.vhost = vhost;
  error.clear();
  return true;
}

ParsedWorkerLine ParseWorkerLine(int argc, char** argv) {
  ParsedWorkerLine parsed;
  WorkerSettings& s = parsed.settings;
  std::string url;
  std::string passwordFile;
  CLI::App app{"Converts the documents of a broker's queue to PDF, with the machine's PDF printer.",
               "quillet-worker"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("quillet-worker ") + QUILLET_HOST_VERSION);
  app.add_option("--broker", url, "amqp://USER:PASS@HOST:PORT/VHOST")->required();
  app.add_option("--queue", s.queue, "the queue of conversion requests")->required();
  app.add_option("-j,--jobs", s.slots, "convert up to N documents at once (default: 1)")
      ->check(CLI::Range(1, 256));
  app.add_option("--password-file", passwordFile, "read the broker's password from this file");
  app.add_option("--delivery-limit", s.deliveryLimit,
                 "deliveries of a failing document before it is dead-lettered (default: 3)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--timeout", s.timeoutSeconds,
                 "end a conversion that takes longer (seconds; 0: never; default: 600)")
      ->check(CLI::Range(0.0, 1e7));
  app.add_option("--stop-grace", s.stopGraceSeconds,
                 "after SIGTERM, let conversions finish this long (seconds; default: 30)")
      ->check(CLI::Range(0.0, 1e7));
  app.add_option("--printer", s.printerName, "the PDF printer (default: the Quillet one)");
  app.add_option("--module", s.modulePath, "the QuilletModule program to run");
  app.add_option("--ready-file", s.readyFile, "a file that exists while the worker consumes");
  app.add_option("--metrics-file", s.metricsFile,
                 "a file rewritten with the metrics in the Prometheus text format");
  app.add_option("--metrics-port", s.metricsPort,
                 "serve /metrics and /ready over HTTP on 127.0.0.1:PORT (0: a free port)")
      ->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.kind = ParsedWorkerLine::Kind::Print;
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.kind = ParsedWorkerLine::Kind::Print;
    parsed.text = std::string("quillet-worker ") + QUILLET_HOST_VERSION + "\n";
    return parsed;
  } catch (const CLI::ParseError& e) {
    parsed.text = e.what();
    return parsed;
  }
  if (s.queue.empty() || s.queue.size() > 200) {
    parsed.text = "the queue name must have 1 to 200 characters";
    return parsed;
  }
  if (!ParseBrokerUrl(url, s.broker, parsed.text))
    return parsed;
  if (!passwordFile.empty()) {
    if (!ReadPasswordFile(passwordFile, s.broker.password, parsed.text))
      return parsed;
  } else if (const char* fromEnvironment = std::getenv(PASSWORD_VARIABLE)) {
    s.broker.password = fromEnvironment;
  }
  parsed.kind = ParsedWorkerLine::Kind::Run;
  return parsed;
}

}  // namespace quillet_host::worker

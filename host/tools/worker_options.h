// The command line of quillet-worker, read into its settings; the broker's password comes from
// the URL, a file or the environment, so that it need not be on a command line.
#pragma once

#include <string>

namespace quillet_host::worker {

// The variable a password may come from instead of the URL.
inline constexpr const char* PASSWORD_VARIABLE = "QUILLET_BROKER_PASSWORD";

struct Broker {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost = "/";

  // amqp://USER@HOST:PORT/VHOST, without the password: for messages.
  std::string Shown() const;
};

struct WorkerSettings {
  Broker broker;
  std::string queue;
  int slots = 1;
  int deliveryLimit = 3;         // the queue's x-delivery-limit
  double timeoutSeconds = 600;   // a conversion that takes longer is ended; 0: no limit
  double stopGraceSeconds = 30;  // after SIGTERM, how long current conversions may finish
  std::string printerName;       // empty: the module's default printer
  std::string modulePath;
  std::string readyFile;    // present while the worker consumes
  std::string metricsFile;  // rewritten with the metrics
  int metricsPort = -1;     // 127.0.0.1's port of the HTTP endpoint; 0: any free one; -1: none
};

struct ParsedWorkerLine {
  enum class Kind { Run, Print, Error } kind = Kind::Error;
  WorkerSettings settings;
  std::string text;  // help or version text, or the problem
};

ParsedWorkerLine ParseWorkerLine(int argc, char** argv);

// Reads an amqp://USER:PASS@HOST:PORT/VHOST URL; false with `error` set when it is not one.
bool ParseBrokerUrl(const std::string& url, Broker& broker, std::string& error);

}  // namespace quillet_host::worker

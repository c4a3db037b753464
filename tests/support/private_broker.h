// A RabbitMQ node of the test's own: a private node name, ports on loopback chosen free, its own
// epmd, data, log and configuration folders in one temporary folder; stopped and removed with the
// object. Nothing of the machine's broker is read or changed.
//
//   PrivateBroker broker;
//   if (!PrivateBroker::Installed()) GTEST_SKIP() << "rabbitmq-server is not installed";
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   ... "amqp://quillet@127.0.0.1:" + std::to_string(broker.port()) + "/", broker.password()
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/child_process.h"

namespace quillet_test {

class PrivateBroker {
 public:
  PrivateBroker();
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  static bool Installed();

  // Starts the node and waits until it takes connections.
  bool Start();
  // Stops the node (its epmd too).
  void Stop();

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // amqp://USER@127.0.0.1:PORT/ (no password: it goes by file or environment).
  std::string Url() const;

  // rabbitmqctl against the node.
  ChildResult Control(const std::vector<std::string>& arguments) const;
  // The node's log, for failure messages.
  std::string Log() const;

 private:
  std::vector<std::string> Environment() const;

  TempDir dir_;
  std::string node_;
  std::string user_ = "quillet";
  std::string password_;
  int port_ = 0;
  int distPort_ = 0;
  int epmdPort_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Background> process_;
};

}  // namespace quillet_test

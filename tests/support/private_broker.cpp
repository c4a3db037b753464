/*
 * Runs a RabbitMQ node out of one temporary folder: the constructor picks ports and writes the
 * configuration, Start launches the server and polls it, and Stop takes it down. The server and
 * rabbitmqctl both get Environment(), so they agree on node name, ports and home. pid_ marks a
 * started node.
 */
#include "support/private_broker.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <random>

namespace quillet_test {

namespace {

constexpr char kBin[] = "/usr/lib/rabbitmq/bin/";

// A TCP port on loopback that nothing listens on now.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  // On failure the result stays 0, which Start refuses.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string RandomText() {
  std::random_device random;
  std::string text;
  // Lowercase letters and digits only, so the text can stand unquoted in rabbitmq.conf.
  for (int i = 0; i < 24; ++i)
    text += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  return text;
}

}  // namespace

PrivateBroker::PrivateBroker()
    : node_("quillet-test-" + std::to_string(::getpid()) + "@localhost"), password_(RandomText()) {
  port_ = FreeLoopbackPort();
  distPort_ = FreeLoopbackPort();
  epmdPort_ = FreeLoopbackPort();
  // An empty Erlang list: no plugins are enabled.
  dir_.Write("enabled_plugins", "[].\n");
  dir_.Write("rabbitmq-env.conf", "");
  dir_.Write("rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) +
                                  "\ndefault_user = " + user_ + "\ndefault_pass = " + password_ +
                                  "\nloopback_users = none\n");
  for (const char* folder : {"/home", "/mnesia", "/log"})
    ::mkdir((dir_.path() + folder).c_str(), 0700);
}

PrivateBroker::~PrivateBroker() {
  Stop();
}

bool PrivateBroker::Installed() {
  return ::access((std::string(kBin) + "rabbitmq-server").c_str(), X_OK) == 0 &&
         ::access("/usr/bin/epmd", X_OK) == 0;
}

std::vector<std::string> PrivateBroker::Environment() const {
  const std::string& d = dir_.path();
  // Erlang keeps its cookie in HOME, and rabbitmqctl must present the same cookie as the node, so
  // both need this same home.
  return {"HOME=" + d + "/home",
          "RABBITMQ_NODENAME=" + node_,
          "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
          "RABBITMQ_NODE_PORT=" + std::to_string(port_),
          "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
          "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
          "ERL_EPMD_ADDRESS=127.0.0.1",
          "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
          "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
          "RABBITMQ_LOG_BASE=" + d + "/log",
          "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
          "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
          "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
          "RABBITMQ_PID_FILE=" + d + "/node.pid"};
}

bool PrivateBroker::Start() {
  if (port_ == 0 || distPort_ == 0 || epmdPort_ == 0)
    return false;
  process_ = std::make_unique<Background>(std::string(kBin) + "rabbitmq-server",
                                          std::vector<std::string>{}, Environment(),
                                          dir_.path() + "/node.out");
  pid_ = process_->pid();
  // await_startup gives up at once while the node is not up yet.
  return WaitUntil(
      [this] {
        return Control({"await_startup", "--timeout", "5"}).exitStatus == 0;
      },
      90);
}

void PrivateBroker::Stop() {
  // Nothing was started, or Stop already ran; this lets the destructor follow an explicit Stop.
  if (pid_ < 0)
    return;
  // The order matters: rabbitmqctl finds the node through epmd, so epmd is killed last. It runs as
  // a daemon of its own and would outlive the server otherwise.
  Control({"shutdown"});
  process_.reset();
  RunChild("/usr/bin/epmd", {"-port", std::to_string(epmdPort_), "-kill"});
  pid_ = -1;
}

std::string PrivateBroker::Url() const {
  return "amqp://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/";
}

ChildResult PrivateBroker::Control(const std::vector<std::string>& arguments) const {
  // Without -n, rabbitmqctl would depend on the environment alone to name the node.
  std::vector<std::string> all = {"-n", node_};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return RunChild(std::string(kBin) + "rabbitmqctl", all, WithEnvironment(Environment(), 120));
}

std::string PrivateBroker::Log() const {
  return ReadFile(dir_.path() + "/node.out") + ReadFile(dir_.path() + "/node.out.err") +
         ReadFile(dir_.path() + "/log/" + node_ + ".log");
}

}  // namespace quillet_test

// A second Unix user made for one test (a system user without a home, "quillet-t-<random>"),
// removed again when the object goes, and a way to run code as that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace quillet_test {

class TestUser {
 public:
  // Makes the user; null, with `why` saying so, when the test does not run as root or the
  // system has no useradd.
  static std::unique_ptr<TestUser> Create(std::string& why);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `body` in a forked child that has become this user (group, user, no supplementary
  // groups); the child's exit status is its result, 125 when it could not become the user.
  pid_t Fork(const std::function<int()>& body) const;

 private:
  TestUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}

  std::string name_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace quillet_test

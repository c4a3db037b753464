/*
 * Makes a throwaway system account with useradd and deletes it with userdel when the object is
 * destroyed. Children from Fork should be reaped before that, since userdel can refuse an account
 * with running processes.
 */
#include "support/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <random>

#include "support/child_process.h"

namespace quillet_test {

std::unique_ptr<TestUser> TestUser::Create(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make a second user";
    return nullptr;
  }
  if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/sbin/userdel", X_OK) != 0) {
    why = "needs useradd and userdel";
    return nullptr;
  }
  std::random_device random;
  // At most nine digits follow the prefix, so the name stays within 19 characters, under useradd's
  // limit of 32.
  const std::string name = "quillet-t-" + std::to_string(random() % 1000000000u);
  const ChildResult added =
      RunChild("/usr/sbin/useradd", {"-M", "-r", "-s", "/usr/sbin/nologin", name});
  if (added.exitStatus != 0) {
    why = "useradd failed: " + added.err;
    return nullptr;
  }
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) {
    // No TestUser exists yet to delete the account in its destructor.
    RunChild("/usr/sbin/userdel", {name});
    why = "the new user cannot be found";
    return nullptr;
  }
  return std::unique_ptr<TestUser>(new TestUser(name, entry->pw_uid, entry->pw_gid));
}

TestUser::~TestUser() {
  RunChild("/usr/sbin/userdel", {name_});
}

// The child leaves through _exit, so the parent's exit handlers and static destructors don't run
// twice.
pid_t TestUser::Fork(const std::function<int()>& body) const {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The user id changes last: without root, the group calls would fail.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
        ::setresuid(uid_, uid_, uid_) != 0) {
      ::_exit(125);
    }
    ::_exit(body());
  }
  return pid;
}

}  // namespace quillet_test

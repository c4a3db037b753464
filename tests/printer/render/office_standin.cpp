// A stand-in for the office suite, started by the pool with the suite's options, that fails in
// the way its first argument names:
//   crash   exits with status 3 at once
//   silent  never listens on its pipe
//   hang    listens, takes the bridge's connection and never answers
//   grow    as hang, and takes 32 MiB more memory every 20 ms
// Before that it starts a helper child (which only sleeps) in its own group, and when
// $OFFICE_STANDIN_RECORD names a file, appends its own and the helper's pid to it, so that a
// test sees whether everything the instance started has ended.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const std::string mode = argv[1];
  std::string pipe;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--accept=pipe,name=", 0) == 0)
      pipe = word.substr(19, word.find(';') - 19);
  }
  const pid_t helper = ::fork();
  if (helper == 0) {
    for (;;)
      ::pause();
  }
  if (const char* record = std::getenv("OFFICE_STANDIN_RECORD")) {
    if (FILE* file = std::fopen(record, "a")) {
      std::fprintf(file, "%d\n%d\n", static_cast<int>(::getpid()), static_cast<int>(helper));
      std::fclose(file);
    }
  }
  if (mode == "crash")
    return 3;
  if (mode == "silent") {
    for (;;)
      ::pause();
  }
  // The suite's pipe: a Unix socket in /tmp named for the user and the pipe's name.
  const std::string path = "/tmp/OSL_PIPE_" + std::to_string(::getuid()) + "_" + pipe;
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0)
    return 4;
  std::vector<int> connections;
  std::vector<char*> memory;
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection >= 0)
      connections.push_back(connection);  // read nothing, answer nothing
    if (mode == "grow") {
      for (;;) {
        char* block = static_cast<char*>(std::malloc(32 << 20));
        if (block != nullptr)
          std::memset(block, 1, 32 << 20);
        memory.push_back(block);
        ::usleep(20'000);
      }
    }
  }
}

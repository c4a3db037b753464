// The other process of the adapter tests: it takes the named objects the test made, or tells
// the test how it was started. Commands:
//   lock-and-exit MUTEX                    takes the mutex and ends without releasing it
//   hold-lock MUTEX MAPPING                takes the mutex, writes 1 at byte 0 of the mapping,
//                                          signals MUTEX_held, waits for MUTEX_go, writes 2,
//                                          releases
//   write-region MAPPING TEXT              writes TEXT (UTF-16) at the start of the mapping
//   args OUTFILE ...                       writes its arguments, one a line, into OUTFILE
//   touch FILE                             creates FILE
#include "platform/win32/windows_api.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Opens a mapping and writes `bytes` at its start.
int WriteRegion(const wchar_t* name, const void* bytes, std::size_t size) {
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (mapping == nullptr)
    return 10;
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (view == nullptr)
    return 11;
  std::memcpy(view, bytes, size);
  ::UnmapViewOfFile(view);
  ::CloseHandle(mapping);
  return 0;
}

// Writes the UTF-8 form of `text` and a line end to `file`.
void WriteLine(std::FILE* file, const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  std::fputs(utf8.c_str(), file);
  std::fputs("\n", file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3)
    return 2;
  const std::wstring command = argv[1];
  if (command == L"lock-and-exit") {
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, argv[2]);
    if (mutex == nullptr || ::WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
      return 3;
    ::ExitProcess(0);  // still holding it: the mutex is abandoned
  }
  if (command == L"hold-lock" && argc == 4) {
    const std::wstring name = argv[2];
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE held = ::CreateEventW(nullptr, TRUE, FALSE, (name + L"_held").c_str());
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, (name + L"_go").c_str());
    if (mutex == nullptr || held == nullptr || go == nullptr)
      return 3;
    if (::WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
      return 4;
    const unsigned char first = 1;
    if (WriteRegion(argv[3], &first, 1) != 0)
      return 5;
    ::SetEvent(held);
    ::WaitForSingleObject(go, 60000);
    const unsigned char second = 2;
    if (WriteRegion(argv[3], &second, 1) != 0)
      return 6;
    ::ReleaseMutex(mutex);
    return 0;
  }
  if (command == L"write-region" && argc == 4) {
    const std::wstring text = argv[3];
    return WriteRegion(argv[2], text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }
  if (command == L"args") {
    std::FILE* out = _wfopen(argv[2], L"wb");
    if (out == nullptr)
      return 3;
    for (int i = 3; i < argc; ++i)
      WriteLine(out, argv[i]);
    std::fclose(out);
    return 0;
  }
  if (command == L"touch") {
    std::FILE* out = _wfopen(argv[2], L"wb");
    if (out == nullptr)
      return 3;
    std::fclose(out);
    return 0;
  }
  return 2;
}

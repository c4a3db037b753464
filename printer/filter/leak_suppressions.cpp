// For sanitizer builds: fontconfig keeps parts of the configuration it parses until the process
// ends, which LeakSanitizer would report as our leak at every exit. LeakSanitizer asks for this
// function itself; other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

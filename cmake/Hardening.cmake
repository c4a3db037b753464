# The hardening a distribution gives its binaries, on every program and plugin of this build:
# stack protector, stack clash protection, control-flow protection where the processor has it,
# _FORTIFY_SOURCE where the code is optimised, position-independent executables, and read-only
# relocations bound at start (-z relro -z now).
# The backend runs as root under CUPS, and every program here reads outside input.
#
# A packager's own flags (dpkg-buildflags) come first on the command line and these only add
# what they may lack; QUILLET_HARDENING=OFF leaves the flags entirely to the packager.
option(QUILLET_HARDENING "Build with the usual hardening flags" ON)

if(QUILLET_HARDENING AND NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection QUILLET_HAVE_CF_PROTECTION)
  if(QUILLET_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  # _FORTIFY_SOURCE needs optimisation (a Debug build would warn on every file), and a flag
  # given by the packager is not redefined.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" quillet_build_type)
  if(NOT quillet_build_type STREQUAL "DEBUG" AND NOT quillet_build_type STREQUAL ""
     AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

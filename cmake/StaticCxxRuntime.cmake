# quillet_link_cxx_runtime_statically(TARGET): links the C++ runtime into TARGET, a program or
# plugin started for every conversion or job. Loading and relocating libstdc++ is a fixed cost
# of each start (about 0.7 ms of a 4.8 ms module start here); linked in, the target relocates
# only what it uses. A plugin keeps the runtime's symbols local (its version script), so that
# nothing binds to another copy. Not under a sanitizer, whose runtime brings its own operator
# new. The page layout keeps the shared runtime, which libqpdf needs.
#
# An option, OFF unless asked for: a distribution's package links the shared runtime like every
# other package does (one copy to patch, dpkg-shlibdeps sees the dependency); the presets turn it
# on for the start-up time.
option(QUILLET_STATIC_CXX_RUNTIME
       "Link the C++ runtime statically into the module, the printer's programs and plugin" OFF)

function(quillet_link_cxx_runtime_statically target)
  if(QUILLET_STATIC_CXX_RUNTIME AND NOT WIN32 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Each layer exports its own include root and nothing else, so that a file that reaches into
# another layer's folder does not compile. A root is a folder in the build tree that holds links
# to the layer's source folders, so the include spelling stays "protocol/x.h", "spool/y.h",
# and the sources stay where they are.
#
#   quillet_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <source folder>...)
#
# links each folder (relative to the repository root) under its own name into the target's root
# and puts the root on the target's include path.
function(quillet_include_root target scope)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${target})
  file(MAKE_DIRECTORY ${root})
  foreach(folder IN LISTS ARGN)
    get_filename_component(name ${folder} NAME)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

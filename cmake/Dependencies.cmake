# Dependencies, all from the distribution's packages.

# RapidJSON is header-only. Its headers are exposed through a folder of their own in the build
# tree, so that a cross compiler never sees the host's other system headers.
find_path(RAPIDJSON_HEADER_DIR rapidjson/document.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(QUILLET_RAPIDJSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${QUILLET_RAPIDJSON_INCLUDE})
file(CREATE_LINK ${RAPIDJSON_HEADER_DIR}/rapidjson ${QUILLET_RAPIDJSON_INCLUDE}/rapidjson SYMBOLIC)
add_library(quillet_rapidjson INTERFACE)
target_include_directories(quillet_rapidjson SYSTEM INTERFACE ${QUILLET_RAPIDJSON_INCLUDE})

if(QUILLET_CORE_ONLY)
  # The core needs nothing beyond RapidJSON.
elseif(WIN32)
  if(QUILLET_BUILD_TESTS)
    # The Windows build's GoogleTest, built from the distribution's sources with the cross compiler.
    set(QUILLET_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${QUILLET_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                     SYSTEM)
    foreach(target gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${target})
        add_library(GTest::${target} ALIAS ${target})
      endif()
    endforeach()
  endif()
else()
  find_package(Cups REQUIRED)
  find_path(UUID_INCLUDE_DIR uuid/uuid.h REQUIRED)
  find_library(UUID_LIBRARY uuid REQUIRED)
  if(QUILLET_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  if(QUILLET_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
  endif()
  find_package(Threads REQUIRED)
endif()

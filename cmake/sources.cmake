# Shared helpers for the targets of this project.

# Code that exists for the tests (the tests and their support library) is
# built with light optimisation and line tables only: it runs briefly, and
# full optimisation and debug information of its coroutine and Beast
# templates cost over half of its compile time. The product, the dev server
# and the benchmarks keep the build type's flags.
function(build_as_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og -g1>)
endfunction()

# Gives the files among SOURCES (of TARGET) that use the asynchronous runtime
# a precompiled header. One is compiled for `computer` and reused by the
# targets built with its flags; one more is compiled for `test_support` and
# reused by the tests, whose flags differ (build_as_test_code). Reuse needs
# the same definitions (the Asio and Beast ones come from `asio_beast`) and
# the same flags, which is what the compiler checks before it uses one. A
# file that uses Asio or Beast only through one of our headers (run_async.h,
# io_driver.h, ...) counts too. The other files skip it, since loading a
# large precompiled header costs more than it saves for a file that does not
# need it.
function(use_async_pch target pch_owner)
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" async_includes
         REGEX "#include (<boost/(asio|beast)|\"(support/)?(run_async|io_driver)\\.h\")")
    if(NOT async_includes)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(target STREQUAL pch_owner)
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/computer/src/async_pch.h")
  else()
    target_precompile_headers(${target} REUSE_FROM ${pch_owner})
  endif()
endfunction()

# Adds the .cpp files under DIR to TARGET, with the precompiled header of
# PCH_OWNER (an optional third argument; `computer` by default).
function(add_module_sources target dir)
  set(pch_owner computer)
  if(ARGC GREATER 2)
    set(pch_owner ${ARGV2})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  target_sources(${target} PRIVATE ${sources})
  use_async_pch(${target} ${pch_owner} ${sources})
endfunction()

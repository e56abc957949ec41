# Shared helpers for the targets of this project.

# Gives the files among SOURCES (of TARGET) that use the asynchronous runtime
# the project's one precompiled header. It is compiled once, for `computer`,
# and the other targets reuse it: all of them see the same definitions (the
# Asio and Beast ones come from `asio_beast`), which is what the compiler
# checks before it uses it. A file that uses Asio or Beast only through one of
# our headers (run_async.h, io_driver.h, ...) counts too. The other files skip
# it, since loading a large precompiled header costs more than it saves for a
# file that does not need it.
function(use_async_pch target)
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" async_includes
         REGEX "#include (<boost/(asio|beast)|\"(support/)?(run_async|io_driver)\\.h\")")
    if(NOT async_includes)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(target STREQUAL "computer")
    target_precompile_headers(computer PRIVATE "${PROJECT_SOURCE_DIR}/computer/src/async_pch.h")
  else()
    target_precompile_headers(${target} REUSE_FROM computer)
  endif()
endfunction()

# Adds the .cpp files under DIR to TARGET, with the precompiled header above.
function(add_module_sources target dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  target_sources(${target} PRIVATE ${sources})
  use_async_pch(${target} ${sources})
endfunction()

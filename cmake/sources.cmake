# Shared helpers for the targets of this project.

# Adds the .cpp files under DIR to TARGET. Files that include Asio or Beast
# share one precompiled header; the others skip it, since loading a large
# precompiled header costs more than it saves for a file that does not need it.
function(add_module_sources target dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  target_sources(${target} PRIVATE ${sources})
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" async_includes REGEX "#include <boost/(asio|beast)")
    if(NOT async_includes)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/computer/src/async_pch.h")
endfunction()

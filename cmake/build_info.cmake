# Writes the build string "<revision>|<commit time +0000>|uncommitted=<bool>" into a source file,
# touching it only when the text changed so that unchanged builds relink nothing.
# Outside a git checkout the placeholder revision is forty zeros and the time the epoch.
set(rev "0000000000000000000000000000000000000000")
set(when "1970-01-01 00:00:00 +0000")
set(dirty "true")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SRC_DIR}
                  OUTPUT_VARIABLE git_rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND git_rev MATCHES "^[0-9a-f]+$")
    set(rev "${git_rev}")
    set(ENV{TZ} "UTC")
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--date=format-local:%Y-%m-%d %H:%M:%S +0000" --format=%cd
                    WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE status ERROR_QUIET)
    if(status STREQUAL "")
      set(dirty "false")
    endif()
  endif()
endif()
set(text "// Generated at build time; do not edit.
namespace base {
const char* build_string() { return \"${rev}|${when}|uncommitted=${dirty}\"; }
}  // namespace base
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()

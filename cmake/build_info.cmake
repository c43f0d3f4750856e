# Writes the build string "<revision>|<commit time +0000>|uncommitted=<bool>" into a source file,
# touching it only when the text changed so that unchanged builds relink nothing.
# Run at every build: cmake -DSRC_DIR=<source tree> -DOUT=<generated .cpp> -P build_info.cmake
# Outside a git checkout of SRC_DIR itself the placeholder is forty zeros, the epoch and
# uncommitted=true (nothing tells that the sources match any revision).
set(rev "0000000000000000000000000000000000000000")
set(when "1970-01-01 00:00:00 +0000")
set(dirty "true")
find_package(Git QUIET)
if(GIT_FOUND)
  # Reading the status must not take the index lock from someone committing at the same time.
  set(ENV{GIT_OPTIONAL_LOCKS} "0")
  set(ENV{TZ} "UTC")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel HEAD WORKING_DIRECTORY ${SRC_DIR}
                  OUTPUT_VARIABLE git_out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" git_lines "${git_out}")
    list(GET git_lines 0 top)
    list(GET git_lines 1 git_rev)
    file(REAL_PATH "${SRC_DIR}" src_real)
    file(REAL_PATH "${top}" top_real)
    # A source tree unpacked inside some other checkout must not take that checkout's revision.
    if(src_real STREQUAL top_real AND git_rev MATCHES "^[0-9a-f]+$")
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--date=format-local:%Y-%m-%d %H:%M:%S +0000"
                              --format=%cd
                      WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE git_when RESULT_VARIABLE rc_when
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                      WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE status RESULT_VARIABLE rc_status
                      ERROR_QUIET)
      if(rc_when EQUAL 0 AND rc_status EQUAL 0)
        set(rev "${git_rev}")
        set(when "${git_when}")
        if(status STREQUAL "")
          set(dirty "false")
        endif()
      endif()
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

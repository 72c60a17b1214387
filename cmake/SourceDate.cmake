# The moment every date of the build stands for: SOURCE_DATE_EPOCH from the environment when
# set, else the time of the last commit, else a fixed day. The manual pages, the AppStream
# release, the changelog and the times of the packaged files all take it, so that two builds
# of one commit give the same bytes.

set(pell_fallback_epoch 1767225600) # 2026-01-01, for a tree without git

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(PELL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(PELL_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE PELL_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE pell_git_rc)
    if(NOT pell_git_rc EQUAL 0)
      set(PELL_SOURCE_DATE_EPOCH "")
    endif()
  endif()
  if(NOT PELL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    set(PELL_SOURCE_DATE_EPOCH ${pell_fallback_epoch})
  endif()
endif()
if(NOT PELL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${PELL_SOURCE_DATE_EPOCH}")
endif()

# string(TIMESTAMP) reads the variable from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${PELL_SOURCE_DATE_EPOCH})
string(TIMESTAMP PELL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP PELL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

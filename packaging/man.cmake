# Run at build time (cmake -P) on the configured manual pages in DIR
# (NAME.1.undated): writes NAME.1 with its date, and NAME.1.gz when GZIP
# names gzip. Each file is written only when it changes, so a build that
# changes nothing compresses nothing.
#
# The date is that of SOURCE_DATE_EPOCH when the build sets it (a
# reproducible build), else that of the last commit of SOURCE_DIR, else
# today's.

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  # string(TIMESTAMP) below reads it.
elseif(GIT)
  # Only the tree's own repository: a source tarball unpacked inside another
  # one would take that one's date.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE _top RESULT_VARIABLE _rc_top
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch RESULT_VARIABLE _rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(_top "${_top}" REALPATH)
  get_filename_component(_source "${SOURCE_DIR}" REALPATH)
  if(_rc_top EQUAL 0 AND _rc EQUAL 0 AND _top STREQUAL _source AND _epoch MATCHES "^[0-9]+$")
    # string(TIMESTAMP) reads it.
    set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  endif()
endif()
string(TIMESTAMP ONDREL_MAN_DATE "%Y-%m-%d" UTC)

file(GLOB _pages "${DIR}/*.1.undated")
foreach(_undated ${_pages})
  string(REGEX REPLACE "\\.undated$" "" _page "${_undated}")
  configure_file(${_undated} ${_page} @ONLY)
  if(GZIP AND (NOT EXISTS ${_page}.gz OR ${_page} IS_NEWER_THAN ${_page}.gz))
    execute_process(COMMAND ${GZIP} -9 -n -c ${_page} OUTPUT_FILE ${_page}.gz.new
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${_page}")
    endif()
    file(RENAME ${_page}.gz.new ${_page}.gz)
  endif()
endforeach()

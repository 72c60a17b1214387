# Run by CPack on the staging tree of the Debian package, after the install rules and before
# the tree is packed: compresses the manual pages, whichever install rule put them there, and
# adds the compressed changelog that Debian asks of every package.

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "staging tree not found at ${root}")
endif()

find_program(GZIP gzip REQUIRED)

# -n leaves the name and time out of the archive, so the same input gives the same bytes.
function(pell_gzip file)
  execute_process(COMMAND ${GZIP} -9 -n -f "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

file(GLOB_RECURSE man_pages LIST_DIRECTORIES false "${root}/share/man/*")
foreach(page IN LISTS man_pages)
  if(NOT page MATCHES "\\.gz$")
    pell_gzip("${page}")
  endif()
endforeach()

set(doc_dir "${root}/${CPACK_PELL_DOC_DIR}")
file(MAKE_DIRECTORY "${doc_dir}")
file(COPY_FILE "${CPACK_PELL_CHANGELOG}" "${doc_dir}/changelog")
file(CHMOD "${doc_dir}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
pell_gzip("${doc_dir}/changelog")

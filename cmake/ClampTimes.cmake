# Run by cpack on the staging tree, after the install rules and before the packing: no file or
# folder in the packages is newer than the build's moment (SOURCE_DATE_EPOCH), so two builds of
# one commit pack the same times. CPack itself stamps only its archives with that moment.

if(NOT CPACK_PELL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "CPACK_PELL_SOURCE_DATE_EPOCH is not set")
endif()
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "staging tree not found at ${CPACK_TEMPORARY_DIRECTORY}")
endif()

find_program(FIND find REQUIRED)
find_program(TOUCH touch REQUIRED)
execute_process(
  COMMAND ${FIND} "${CPACK_TEMPORARY_DIRECTORY}" -newermt "@${CPACK_PELL_SOURCE_DATE_EPOCH}"
          -exec ${TOUCH} --no-dereference --date=@${CPACK_PELL_SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the file times in ${CPACK_TEMPORARY_DIRECTORY} could not be set")
endif()

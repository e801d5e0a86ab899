# Set-up and clean-up of the e2e_study fixture (cmake -P):
#   -DACTION=setup   -DMAKE_STUDY=<generator> -DSTUDY=<folder> -DOPTIONS=<generator options>
#   -DACTION=cleanup -DSTUDY=<folder>
# Set-up writes the study afresh and its fourteen arguments to STUDY/arguments.txt, last.
if(NOT STUDY)
  message(FATAL_ERROR "STUDY is not set")
endif()
file(REMOVE_RECURSE "${STUDY}")
if(ACTION STREQUAL "cleanup")
  return()
endif()
separate_arguments(_options UNIX_COMMAND "${OPTIONS}")
execute_process(COMMAND "${MAKE_STUDY}" --out "${STUDY}" ${_options}
                OUTPUT_VARIABLE _args RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "the study generator failed (${_status})")
endif()
file(WRITE "${STUDY}/arguments.txt" "${_args}")

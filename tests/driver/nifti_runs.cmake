# Set-up and clean-up of the nifti_runs fixture (cmake -P):
#   -DACTION=setup -DTORVA=<torva> -DMAKE_STUDY=<generator> -DRAW_STUDY=<shared study folder>
#                  -DOPTIONS=<generator options of the shared study> -DWORK=<folder>
#   -DACTION=cleanup -DWORK=<folder>
# Set-up writes the shared study again as NIfTI (WORK/study: the same options and --nifti),
# then analyses the shared raw study into WORK/raw, the NIfTI study into its own results
# folder WORK/study/results and, with --fdr 0.05, into WORK/fdr, and the raw study with
# --fwe wild --resamples 19 into WORK/fwe and with --fwe wild --resamples 19 --calibrate --fdr
# 0.05 into WORK/cal, keeping each run's console text
# (WORK/<run>.console) and standard error (WORK/<run>.stderr).
if(NOT WORK)
  message(FATAL_ERROR "WORK is not set")
endif()
file(REMOVE_RECURSE "${WORK}")
if(ACTION STREQUAL "cleanup")
  return()
endif()
file(MAKE_DIRECTORY "${WORK}/raw" "${WORK}/fdr" "${WORK}/fwe" "${WORK}/cal")

separate_arguments(_options UNIX_COMMAND "${OPTIONS}")
execute_process(COMMAND "${MAKE_STUDY}" --out "${WORK}/study" --nifti ${_options}
                OUTPUT_VARIABLE _nifti_args RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "the study generator failed (${_status})")
endif()
file(READ "${RAW_STUDY}/arguments.txt" _raw_args)

foreach(_run raw nifti fdr fwe cal)
  set(_options)
  if(_run STREQUAL "raw" OR _run STREQUAL "fwe" OR _run STREQUAL "cal")
    separate_arguments(_args UNIX_COMMAND "${_raw_args}")
    list(REMOVE_AT _args 10)
    list(INSERT _args 10 "${WORK}/${_run}")
    if(_run STREQUAL "fwe")
      set(_options --fwe wild --resamples 19)
    endif()
    if(_run STREQUAL "cal")
      set(_options --fwe wild --resamples 19 --calibrate --fdr 0.05)
    endif()
  else()
    separate_arguments(_args UNIX_COMMAND "${_nifti_args}")
  endif()
  if(_run STREQUAL "fdr")
    list(REMOVE_AT _args 10)
    list(INSERT _args 10 "${WORK}/fdr")
    set(_options --fdr 0.05)
  endif()
  execute_process(COMMAND "${TORVA}" ${_options} ${_args} INPUT_FILE /dev/null
                  OUTPUT_FILE "${WORK}/${_run}.console" ERROR_FILE "${WORK}/${_run}.stderr"
                  RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "torva failed on the ${_run} study (${_status}); see ${WORK}/${_run}.console")
  endif()
endforeach()
file(WRITE "${WORK}/nifti.arguments" "${_nifti_args}")

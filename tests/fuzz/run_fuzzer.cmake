# Runs one fuzzer for a bounded number of inputs, starting from its seed
# folders, with an emptied scratch folder for the inputs it finds (so that a
# run never grows the next one, nor touches the seed folders).
#   cmake -DFUZZER=<exe> -DSCRATCH=<dir> -DRUNS=<n> -DSEEDS=<dir;dir> [-DDICT=<file>] -P run_fuzzer.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(_dict "")
if(DICT)
  set(_dict -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -max_total_time=20 -seed=1 -timeout=20 -rss_limit_mb=2048
          ${_dict} -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); the failing input is in ${SCRATCH}")
endif()

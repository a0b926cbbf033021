# Collects the page build's files and hands them to embed.py with Brotli on.
file(GLOB_RECURSE files "${DIST}/*")
execute_process(
  COMMAND ${PYTHON} ${SCRIPT} ${OUT} vorel::page_assets --brotli ${DIST} ${files}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "embedding the page failed")
endif()

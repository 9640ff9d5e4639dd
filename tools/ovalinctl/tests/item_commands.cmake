# ovalinctl item download: an item picture from a local file into a cache, its item data stored
# with the entry, then copied back out of the cache without fetching.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root)
set(root ${WORK}/root)

function(run tool expect_rc)
  execute_process(COMMAND ${tool} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc)
    message(FATAL_ERROR "${ARGN}: exit ${rc}, expected ${expect_rc}: ${err}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_json key expected)
  string(JSON value GET "${out}" ${key})
  if(NOT value STREQUAL expected)
    message(FATAL_ERROR "${key} is '${value}', expected '${expected}':\n${out}")
  endif()
endfunction()

run(${ITEM_TOOL} 0 make ${PICTURE} ${DESCRIPTION} ${WORK}/item.jpg)
set(url file://${WORK}/item.jpg)

run(${TOOL} 0 item download ${root} ${url})
expect_json(result 1)
expect_json(references 1)
expect_json(item_data ON)
expect_json(title "天気予報")
run(${TOOL} 0 cache list ${root})
expect_json("0;item_data" ON)
expect_json("0;title" "天気予報")

# Mode 2 copies the cached body out, even once the source is gone, and adds a reference.
file(RENAME ${WORK}/item.jpg ${WORK}/moved.jpg)
run(${TOOL} 0 item download ${root} ${url} --mode 2 --out ${WORK}/copy.jpg)
expect_json(result 1)
expect_json(references 2)
expect_json(title "天気予報")
file(SHA256 ${WORK}/moved.jpg served)
file(SHA256 ${WORK}/copy.jpg copied)
if(NOT served STREQUAL copied)
  message(FATAL_ERROR "the copied-out body differs from the served file")
endif()

# An unconditional fetch of the missing file fails and gives its reference back; mode 3 of a URL
# never cached fails and makes no entry.
run(${TOOL} 1 item download ${root} ${url})
expect_json(references 2)
run(${TOOL} 1 item download ${root} file://${WORK}/never.jpg --mode 3)
expect_json(references 0)
run(${TOOL} 2 item download ${root})

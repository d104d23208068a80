# Assembles the store's files into the staging folder (cmake -P).
#   SOURCE_ROOT  the source tree's root (holds static/ and node_modules/)
#   MANIFEST     store_manifest.txt: "<store name> <source>" per line
#   STAGE        the staging folder; each entry lands at STAGE/<store name>
#   STAMP        rewritten only when a staged name or content changed, so that the
#                generated store is rebuilt exactly when it has to be
cmake_minimum_required(VERSION 3.25)

set(expected_count 91)

file(STRINGS "${MANIFEST}" lines REGEX "^static/")
set(names "")
set(missing "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([^ ]+) +([^ ]+)$" ok "${line}")
  if(NOT ok)
    message(FATAL_ERROR "store manifest: malformed line: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(source "${SOURCE_ROOT}/${CMAKE_MATCH_2}")
  list(APPEND names "${name}")
  get_filename_component(dir "${STAGE}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  if(EXISTS "${source}" AND NOT IS_DIRECTORY "${source}")
    file(COPY_FILE "${source}" "${STAGE}/${name}" ONLY_IF_DIFFERENT)
  else()
    list(APPEND missing "${name} (from ${source})")
  endif()
endforeach()

if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "The front-end store cannot be built: these files are missing:\n  ${text}\n"
                      "The page's own files belong in static/; the libraries come from node_modules/ (make setup).")
endif()

list(LENGTH names count)
list(REMOVE_DUPLICATES names)
list(LENGTH names unique_count)
if(NOT count EQUAL expected_count OR NOT unique_count EQUAL expected_count)
  message(FATAL_ERROR "store manifest: ${count} entries (${unique_count} distinct), expected ${expected_count}")
endif()

# Whatever else is in the staging folder (an entry dropped from the manifest) goes.
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
foreach(name IN LISTS staged)
  if(NOT name IN_LIST names)
    file(REMOVE "${STAGE}/${name}")
  endif()
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT staged)
list(SORT names)
if(NOT staged STREQUAL names)
  message(FATAL_ERROR "the staging folder ${STAGE} does not hold exactly the ${expected_count} store files")
endif()

set(stamp_text "")
foreach(name IN LISTS names)
  file(MD5 "${STAGE}/${name}" digest)
  string(APPEND stamp_text "${digest} ${name}\n")
endforeach()
file(WRITE "${STAMP}.new" "${stamp_text}")
file(COPY_FILE "${STAMP}.new" "${STAMP}" ONLY_IF_DIFFERENT)
file(REMOVE "${STAMP}.new")

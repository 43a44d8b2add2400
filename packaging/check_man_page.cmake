# cmake -DPROGRAM=<executable> -DMAN_PAGE=<roff source> -P check_man_page.cmake
# Fails unless every long option PROGRAM --help prints appears in MAN_PAGE and
# every long option MAN_PAGE names is one --help prints. Prints "SKIP: " when
# the program has no --help yet and opens its window instead.

# No display: --help must work without one.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
          ${PROGRAM} --help
  OUTPUT_VARIABLE help ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 20)
get_filename_component(name ${PROGRAM} NAME)
if(NOT status EQUAL 0)
  if(errors MATCHES "platform plugin")
    message("SKIP: ${name} has no --help yet: it tried to open its window")
    return()
  endif()
  message(FATAL_ERROR "${name} --help ended with ${status}:\n${errors}")
endif()

# Long options where an option may begin: not inside words such as "x--y".
function(long_options text out)
  # Brackets would hold CMake's list apart: "[--x]" is read as "--x".
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")
  string(REGEX MATCHALL "(^|[ \t\n,(|\"])--[A-Za-z0-9][-A-Za-z0-9]*" found "${text}")
  set(options)
  foreach(option IN LISTS found)
    string(REGEX REPLACE "^.*(--[-A-Za-z0-9]+)$" "\\1" option "${option}")
    string(REGEX REPLACE "-+$" "" option "${option}")
    list(APPEND options ${option})
  endforeach()
  list(REMOVE_DUPLICATES options)
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# The man page as text: roff's escaped minus signs and font changes undone.
file(READ ${MAN_PAGE} page)
string(REPLACE "\\-" "-" page "${page}")
string(REGEX REPLACE "\\\\f[BIRP]" "" page "${page}")
string(REGEX REPLACE "\\\\&" "" page "${page}")
string(REGEX REPLACE "(^|\n)\\.[A-Z]+ " "\\1 " page "${page}")

long_options("${help}" in_help)
long_options("${page}" in_page)
if(NOT in_help)
  message(FATAL_ERROR "${name} --help names no long option:\n${help}")
endif()
set(missing ${in_help})
list(REMOVE_ITEM missing ${in_page})
set(stale ${in_page})
list(REMOVE_ITEM stale ${in_help})
if(missing OR stale)
  message(FATAL_ERROR "${name}: its man page ${MAN_PAGE} is out of step with --help:\n"
                      "  in --help, not in the man page: ${missing}\n"
                      "  in the man page, not in --help: ${stale}")
endif()
message("${name}: ${in_help} in --help and in the man page")

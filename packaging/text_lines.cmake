# Text files read and written at configure time.

# CMake's lists would split a line at ';' and treat '[', ']' and '\' as their
# own, so inside a list of lines these are placeholders, set here as
# variables of the caller.
macro(flasher_line_marks)
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(ASCII 4 backslash)
endmacro()

# Reads a text file into a list of its lines, each kept byte for byte but for
# the placeholders; flasher_line_text gives a line back as it was.
function(flasher_file_lines path out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  flasher_line_marks()
  string(REPLACE "\\" "${backslash}" text "${text}")
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(flasher_line_text line out)
  flasher_line_marks()
  string(REPLACE "${semicolon}" ";" line "${line}")
  string(REPLACE "${open}" "[" line "${line}")
  string(REPLACE "${close}" "]" line "${line}")
  string(REPLACE "${backslash}" "\\" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path` only when it differs, so that what is made from the
# file is not made again at each configure.
function(flasher_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()

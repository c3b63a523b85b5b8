# Run by `cmake --install`: writes the desktop entry naming the program where this install puts it,
# which only the install knows (`--prefix` may differ from the configured prefix).
get_filename_component(HOLLIN_EXEC "${CMAKE_INSTALL_PREFIX}/bin/hollin" ABSOLUTE)
# The entry quotes the path whole; inside the quotes these would need escapes of their own.
foreach(odd "\"" "`" "$" "%" "\\" "\n")
  string(FIND "${HOLLIN_EXEC}" "${odd}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The desktop entry cannot name ${HOLLIN_EXEC}: choose an install prefix without \", `, $, %, \\ or a line break")
  endif()
endforeach()
configure_file("${HOLLIN_DESKTOP_TEMPLATE}" "${HOLLIN_DESKTOP_ENTRY}" @ONLY)

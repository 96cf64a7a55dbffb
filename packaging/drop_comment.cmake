# Run by CPack on the staged tree before it packs it: drops the compiler's
# .comment section from flasher-libusb, as Debian's own packaging does; strip
# alone keeps it.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/bin/flasher-libusb$")
    execute_process(COMMAND ${CPACK_FLASHER_OBJCOPY} --remove-section=.comment ${file}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy failed on ${file}")
    endif()
  endif()
endforeach()

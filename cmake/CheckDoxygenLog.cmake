# Fails when Doxygen wrote any warning to LOG, and prints them.
file(READ ${LOG} warnings)
if(NOT warnings STREQUAL "")
    message(FATAL_ERROR "doxygen warnings:\n${warnings}")
endif()

# SPDX-License-Identifier: MIT
# wenvo_man_page(SOURCE): renders the scdoc page SOURCE ("name.1.scd", beside its tool) into
# the build at build time and installs it. Without scdoc the page is left out, with a note.
find_program(SCDOC scdoc)

function(wenvo_man_page source)
  get_filename_component(page ${source} NAME_WLE)  # "name.1"
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  if(NOT SCDOC)
    message(STATUS "scdoc not found: the man page ${page} is not built")
    return()
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${SCDOC} < ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Rendering the man page ${page}")
  string(REPLACE "." "_" target_name "wenvo_man_${page}")
  add_custom_target(${target_name} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

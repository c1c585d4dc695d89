# Warnings and sanitizers for every target of the project.
add_compile_options(-Wall -Wextra)
# GCC 12 reports impossible sizes inside libstdc++'s inlined string and vector
# copies at -O2 and above (its known false positives of these two checks).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread>)
endif()
if(VEXORA_WERROR)
  add_compile_options(-Werror)
endif()
if(VEXORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Firmware programs (the virtual board and every test that links firmware code)
# must keep all firmware pointers in 32 bits: no PIE, and the program image is
# placed above the board's memory map (flash 0x01000000, RAM 0x20000000, task
# stack arena 0x30000000) and below the sanitizer's shadow memory.
set(VEXORA_FIRMWARE_LINK_OPTIONS -no-pie -Wl,-Ttext-segment=0x60000000)

function(vexora_firmware_program target)
  target_link_options(${target} PRIVATE ${VEXORA_FIRMWARE_LINK_OPTIONS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# Lists every sub-folder holding a CMakeLists.txt and adds it.
macro(vexora_add_subdirs)
  file(GLOB _vx_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vx_children)
  foreach(_vx_child ${_vx_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_vx_child}/CMakeLists.txt)
      add_subdirectory(${_vx_child})
    endif()
  endforeach()
endmacro()

# Rooms are added in a fixed order, so links to a room that may not exist yet use
# $<TARGET_NAME_IF_EXISTS:target>, which is resolved once every room is known.

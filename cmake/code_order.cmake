# gk_order_code(TARGET ORDER_FILE)
# Links TARGET with the functions ORDER_FILE names laid out first, in its
# order, and every other function after them. scripts/code-order writes the
# file from a profiled VirtualBox job: the functions such a job runs, start-up
# and passes. Code pages count in a process's resident memory as the kernel
# maps them in, 64 KB around each page touched, so code a job runs spread
# over the whole binary makes most of it resident; laid out together it is a
# few such stretches. A stale list only lays the code out less well.
# cmake/code_sections.ld moves the start-up stubs for the same reason.
# Needs lld (GNU ld 2.40 has no ordering file). A plain link without it, in
# sanitizer and fuzzer builds, and with GK_CODE_ORDER=OFF: the static release
# build (scripts/static-build) relies on GNU ld's warnings about C library
# functions that need shared libraries at run time, which lld does not give.
option(GK_CODE_ORDER "Lay guestkeeper's code out in the order of its code-order list (needs lld)" ON)
find_program(GK_LLD ld.lld)

function(gk_order_code target order_file)
  if(NOT GK_CODE_ORDER OR GK_SANITIZE OR GK_FUZZ)
    return()
  endif()
  if(NOT GK_LLD)
    message(STATUS "ld.lld not found: ${target} is linked without its code order")
    return()
  endif()
  set(sections ${PROJECT_SOURCE_DIR}/cmake/code_sections.ld)
  target_link_options(${target} PRIVATE -fuse-ld=lld "-Wl,--symbol-ordering-file=${order_file}"
    -Wl,--no-warn-symbol-ordering "-Wl,-T,${sections}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file} ${sections})
endfunction()

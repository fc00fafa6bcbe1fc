# brumlet_include_root(TARGET FOLDER...)
# Gives TARGET an include root of its own in the build tree holding links to
# the given source folders only, so "src/x.h" does not resolve from a layer
# below the core. Dependents inherit the root, which holds nothing above the
# target's own layer.
function(brumlet_include_root target)
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  file(MAKE_DIRECTORY "${root}")
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS "${root}/${folder}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# Layers the build enforces. Every header is included by its path from the top of the tree
# ("core/KeloData.h"), but no target sees the whole tree: each folder gets an include root
# of its own in the build tree that holds just that folder (a link to it), and a library
# hands that root on to the targets that link it. A target therefore resolves "<folder>/..."
# only for itself and the layers it links; an include of a higher layer fails to build.
set(KELO_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# The include root that shows `relative` (a folder of the source tree) and nothing beside it.
function(kelo_layer_root out relative)
  string(MAKE_C_IDENTIFIER ${relative} name)
  set(root ${KELO_LAYER_ROOTS}/${name})
  get_filename_component(parent ${root}/${relative} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${relative} ${root}/${relative} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# Makes `relative` visible to `target` and, for a library, to whoever links it.
function(kelo_layer_headers target relative)
  kelo_layer_root(root ${relative})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type MATCHES "LIBRARY$")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
endfunction()

# brumlet_page_assets(TARGET): builds the page and compiles its files into
# TARGET as the asset table. With BRUMLET_PAGE_FROM_NPM the page is the
# Vite build of ui/ (its packages installed by `npm ci`); without it, the
# one-file page in ui/one-file. Sets BRUMLET_PAGE_DIR to the folder the
# table is made from.
function(brumlet_page_assets target)
  set(ui "${CMAKE_SOURCE_DIR}/ui")
  set(table "${CMAKE_CURRENT_BINARY_DIR}/page_assets_data.cpp")
  if(BRUMLET_PAGE_FROM_NPM)
    find_program(NODE node REQUIRED)
    if(NOT EXISTS "${ui}/node_modules/.package-lock.json")
      message(FATAL_ERROR "ui/node_modules is missing: run scripts/install-deps (npm ci in ui/), "
        "or configure with -DBRUMLET_PAGE_FROM_NPM=OFF for the one-file page")
    endif()
    set(dist "${CMAKE_BINARY_DIR}/ui/dist")
    set(stamp "${CMAKE_BINARY_DIR}/ui/dist.stamp")
    file(GLOB ui_top CONFIGURE_DEPENDS "${ui}/*.ts" "${ui}/*.tsx" "${ui}/*.html" "${ui}/*.json")
    set(ui_sources ${ui_top})
    foreach(folder IN ITEMS shell backend components screens styles)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${ui}/${folder}/*")
      list(APPEND ui_sources ${found})
    endforeach()
    # The design preview carries its own copy of the knowledge base.
    list(APPEND ui_sources "${CMAKE_SOURCE_DIR}/engine/explain/entries.json")
    list(APPEND ui_sources "${ui}/tools/check-main-script.mjs")
    if(BRUMLET_TEST_HOOKS)
      set(hooks 1)
    else()
      set(hooks 0)
    endif()
    # Empty leaves the page's built-in address.
    set(BRUMLET_SUPPORT_EMAIL "" CACHE STRING "Support e-mail address the page's help text names")
    set(env ${CMAKE_COMMAND} -E env BRUMLET_UI_OUT_DIR=${dist} VITE_BRUMLET_TEST_HOOKS=${hooks}
      VITE_BRUMLET_SUPPORT_EMAIL=${BRUMLET_SUPPORT_EMAIL})
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${env} ${NODE} node_modules/typescript/bin/tsc --noEmit -p .
      COMMAND ${env} ${NODE} node_modules/vite/bin/vite.js build --logLevel warn
      # The preview's samples stay out of the script the window loads.
      COMMAND ${NODE} tools/check-main-script.mjs "${dist}"
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      WORKING_DIRECTORY "${ui}"
      DEPENDS ${ui_sources} "${ui}/node_modules/.package-lock.json"
      COMMENT "Building the page (Vite)"
      VERBATIM)
  else()
    set(dist "${ui}/one-file")
    set(stamp "${ui}/one-file/index.html")
  endif()
  add_custom_command(
    OUTPUT "${table}"
    COMMAND gen-assets "${dist}" "${table}"
    DEPENDS "${stamp}" gen-assets
    COMMENT "Compressing the page's files into the asset table"
    VERBATIM)
  target_sources(${target} PRIVATE "${table}")
  set(BRUMLET_PAGE_DIR "${dist}" PARENT_SCOPE)
endfunction()

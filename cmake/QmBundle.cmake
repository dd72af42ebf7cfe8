# qm_add_shell_bundle(TARGET name CONTEXT library DOCUMENT file DESTINATION dir)
# Builds the shell's process entry against the generated context in CONTEXT (a
# qm_generate_context() library made from DOCUMENT) and lays it out as an
# application bundle:
#   DESTINATION/<productName>.app/Contents/MacOS/<mainBinaryName>
# The executable is all the bundle needs: configuration, pages and icon are compiled
# in, and everything else comes from the system's libraries. The updater finds the
# bundle from the executable's folder, so the layout is what makes an update
# installable. The bundle's folder is the target property QM_BUNDLE_DIR.
function(qm_add_shell_bundle)
  cmake_parse_arguments(B "" "TARGET;CONTEXT;DOCUMENT;DESTINATION" "" ${ARGN})
  if(NOT B_TARGET OR NOT B_CONTEXT OR NOT B_DOCUMENT OR NOT B_DESTINATION)
    message(FATAL_ERROR "qm_add_shell_bundle needs TARGET, CONTEXT, DOCUMENT and DESTINATION")
  endif()
  file(READ ${B_DOCUMENT} document_text)
  string(JSON product GET "${document_text}" productName)
  string(JSON binary ERROR_VARIABLE no_binary_name GET "${document_text}" mainBinaryName)
  if(no_binary_name)
    set(binary ${product})
  endif()
  set(bundle ${B_DESTINATION}/${product}.app)

  add_executable(${B_TARGET} ${PROJECT_SOURCE_DIR}/src/main/main.cpp ${PROJECT_SOURCE_DIR}/src/main/run_main.cpp)
  target_link_libraries(${B_TARGET} PRIVATE qm_shell qm_platform_gtk ${B_CONTEXT})
  set_target_properties(${B_TARGET} PROPERTIES
    OUTPUT_NAME ${binary}
    RUNTIME_OUTPUT_DIRECTORY ${bundle}/Contents/MacOS
    QM_BUNDLE_DIR ${bundle})
endfunction()

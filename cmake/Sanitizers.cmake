# Applies FERROVANE_SANITIZE to every target of the build, third-party code included,
# so the instrumented and uninstrumented halves never meet.
if(FERROVANE_SANITIZE)
  list(JOIN FERROVANE_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_sanitizers})
  if("undefined" IN_LIST FERROVANE_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

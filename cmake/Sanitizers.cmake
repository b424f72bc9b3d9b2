# Applies FERROVANE_SANITIZE to every target of the build, third-party code included,
# so the instrumented and uninstrumented halves never meet.
if(FERROVANE_SANITIZE)
  list(JOIN FERROVANE_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_sanitizers})
  if("thread" IN_LIST FERROVANE_SANITIZE)
    # g++ 12 warns that ThreadSanitizer does not model atomic_thread_fence,
    # which Asio uses; the warning says nothing about our code.
    add_compile_options(-Wno-tsan)
  endif()
  if("undefined" IN_LIST FERROVANE_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

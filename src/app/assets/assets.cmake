# The application's built-in pages (src/app/assets/*.html) become C++ byte arrays at build time and
# join the app library. Included from src/CMakeLists.txt after the app module is declared.
set(FERNCAST_APP_ASSETS ${CMAKE_CURRENT_LIST_DIR})

function(ferncast_embed target input function)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DFUNCTION=${function}
                             -P ${FERNCAST_APP_ASSETS}/embed.cmake
                     DEPENDS ${input} ${FERNCAST_APP_ASSETS}/embed.cmake
                     COMMENT "Embedding ${input}"
                     VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

ferncast_embed(ferncast_app ${FERNCAST_APP_ASSETS}/welcome.html welcomeDocument)
ferncast_embed(ferncast_app ${FERNCAST_APP_ASSETS}/recovery.html recoveryPage)

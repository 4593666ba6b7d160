# Turns a text file into a C++ source defining it as a string_view.
# Usage: cmake -DIN=page_api.js -DOUT=page_api_js.cpp -DNAME=kPageApiScript
#              -DHEADER=shell/page_api.hpp -DNAMESPACE=tw::shell -P embed_text.cmake
file(READ ${IN} content)
string(FIND "${content}" ")tw_js\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
get_filename_component(source ${IN} NAME)
file(WRITE ${OUT} "// Generated at build time from ${source}; edit that file instead.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nconst std::string_view ${NAME} = R\"tw_js(${content})tw_js\";\n}  // namespace ${NAMESPACE}\n")


# Writes OUT, a C++ source that defines kiv::server::assets::NAME as the bytes of the file IN.
file(READ ${IN} content)
set(delimiter "kiv_asset")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter )${delimiter}\"")
endif()
file(WRITE ${OUT} "// Generated from ${IN}.\n#include \"server/assets.hpp\"\n\nnamespace kiv::server::assets {\n"
  "extern const std::string_view ${NAME} = R\"${delimiter}(${content})${delimiter}\";\n}\n")

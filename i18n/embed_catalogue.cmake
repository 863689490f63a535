# Turns one catalogue file into a C++ byte array with its length.
file(READ ${INPUT} hex HEX)
file(SIZE ${INPUT} size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${NAME}.json; do not edit.\n#include <cstddef>\n\nnamespace i18n {\nextern const unsigned char kCatalogue_${NAME}[];\nextern const std::size_t kCatalogue_${NAME}_size;\nconst unsigned char kCatalogue_${NAME}[] = {\n${bytes}0x00};\nconst std::size_t kCatalogue_${NAME}_size = ${size};\n}  // namespace i18n\n")

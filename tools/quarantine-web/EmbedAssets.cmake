# cmake -DOUTPUT=file.cpp -DINPUTS="a.html;b.css;c.js" -P EmbedAssets.cmake
# Writes a C++ source that holds the page's files as byte arrays and a
# table from their request paths to them (index.html is served at "/").
set(table "")
set(arrays "")
set(index 0)
foreach(input ${INPUTS})
  get_filename_component(name ${input} NAME)
  get_filename_component(extension ${input} LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "EmbedAssets: no content type for ${input}")
  endif()
  if(name STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${name}")
  endif()
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char asset${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(asset${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by EmbedAssets.cmake from the files of tools/quarantine-web/page.
#include \"Assets.h\"

namespace QuarantineWeb {
namespace {

${arrays}
const Asset assets[] = {
${table}};

} // namespace

const Asset* FindAsset(std::string_view path)
{
    for (const Asset& asset : assets) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

} // namespace QuarantineWeb
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)

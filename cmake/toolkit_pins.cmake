# Turns toolkit.env (written by scripts/make-git-toolkit in DIR) into the
# built-in sources and pins of the git tool kit: file:// addresses in DIR.
file(STRINGS ${DIR}/toolkit.env lines)
foreach(line ${lines})
  string(REGEX MATCH "^([a-z0-9_]+)=(.*)$" _ "${line}")
  set(kit_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(text "// Generated from ${DIR}/toolkit.env; do not edit.\n")
string(APPEND text "constexpr std::string_view kBuiltInToolkitPrimaryUrl = \"file://${DIR}/${kit_primary}\";\n")
string(APPEND text "constexpr std::string_view kBuiltInToolkitPrimarySha256 = \"${kit_primary_sha256}\";\n")
string(APPEND text "constexpr std::string_view kBuiltInToolkitFallbackUrl = \"file://${DIR}/${kit_fallback}\";\n")
string(APPEND text "constexpr std::string_view kBuiltInToolkitFallbackSha256 = \"${kit_fallback_sha256}\";\n")
file(WRITE ${DIR}/git_toolkit_pins.inc.tmp "${text}")
file(RENAME ${DIR}/git_toolkit_pins.inc.tmp ${DIR}/git_toolkit_pins.inc)

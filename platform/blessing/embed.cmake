# Writes the installer's built-in data: the SHA-256 of the daemon file the app
# carries, and the systemd units it installs.
#   cmake -DDAEMON=file -DUNITS=dir -DOUT=header -P embed.cmake
file(SHA256 "${DAEMON}" digest)
set(text "#pragma once\n// Generated at build time; do not edit.\nnamespace zvproxy::blessing {\n")
string(APPEND text "inline constexpr const char* kDaemonDigest = \"${digest}\";\n")
foreach(unit com.vorel.Pondrake.helper.socket com.vorel.Pondrake.helper.service
             com.vorel.Pondrake.helper-restore.service)
  file(READ "${UNITS}/${unit}" body)
  string(MAKE_C_IDENTIFIER "${unit}" id)
  string(APPEND text "inline constexpr const char* k_${id} = R\"UNIT(${body})UNIT\";\n")
endforeach()
string(APPEND text "}  // namespace zvproxy::blessing\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

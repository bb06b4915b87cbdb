# Writes OUTPUT, a C++ source holding every certificate of BUNDLE (and of EXTRA when given) as
# one PEM text each. Run at build time with cmake -P.
set(pems "")
foreach(file IN ITEMS ${BUNDLE} ${EXTRA})
  file(READ "${file}" text)
  # Base64 has no "-", so a block ends at the first END line.
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${text}")
  list(APPEND pems ${blocks})
endforeach()
list(LENGTH pems count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(pem IN LISTS pems)
  string(APPEND body "    R\"pem(${pem}\n)pem\",\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${BUNDLE}: ${count} certificates.
#include \"nats_client/web_roots.hpp\"

namespace norvel::cloud {

namespace {
constexpr std::string_view roots[] = {
${body}};
}  // namespace

std::span<std::string_view const> embedded_web_roots() { return roots; }

}  // namespace norvel::cloud
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

#pragma once
// The failures both HTTP clients report in the same words (http_curl.cpp, http_winhttp.cpp): a
// player's message and the tests read them alike on either system. Internal to the platform library.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::platform {

// A final status other than 200: "GET <url>: <code> <reason>", with the server's reason phrase, or
// the standard one where the protocol carries none (HTTP/2) or the server sent none.
[[nodiscard]] Error httpStatusError(const std::string& url, long code, std::string_view reason);

// A failure of the client itself (URL, name, connect, TLS, time limit, a body cut short), in the
// client's own words: "Get "<url>": <detail>".
[[nodiscard]] Error httpClientError(const std::string& url, std::string_view detail, ErrorKind kind = ErrorKind::other);

// A 200 answer that announced or sent more than the caller takes: "Get "<url>": answer larger than
// <maxBody> bytes", of kind tooLarge.
[[nodiscard]] Error httpTooLargeError(const std::string& url, std::uint64_t maxBody);

// The standard reason phrase for a status code ("Not Found"), empty when unknown.
[[nodiscard]] std::string_view reasonPhrase(int code);

}  // namespace norv::platform

// What differs between the systems the program is built for.
#pragma once

namespace kst {

// The HTTP library is loaded on the first broker call, so commands that
// never reach the broker do not pay for loading it and its dependencies.
#if defined(__APPLE__)
inline constexpr const char* kCurlLibrary = "libcurl.4.dylib";
#else
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

}  // namespace kst

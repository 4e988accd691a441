#pragma once
// OVNET_API marks what the libraries export when built as shared libraries; they are compiled
// with hidden visibility, so everything else (the Asio and OpenSSL code inside the links, the
// helpers of each source file) stays out of their interface.

#if defined(_WIN32)
#define OVNET_API
#else
#define OVNET_API __attribute__((visibility("default")))
#endif

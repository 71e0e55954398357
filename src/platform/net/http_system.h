#pragma once

#include "platform/net/proxy.h"

#include <curl/curl.h>
#include <optional>
#include <string>
#include <string_view>

// What the HTTP layer takes from the operating system beyond sockets: the
// user's system proxy settings and the TLS options the system's TLS library
// needs. One file per system (http_system_posix.cpp, http_system_win32.cpp).
namespace kmr::platform::http {

// The current user's system proxy for a request to `url`, when the system
// keeps one (Windows: the static proxy and bypass list of the Internet
// settings, or what their automatic configuration gives for `url` where the
// system can evaluate it); nothing where it keeps none or names no proxy.
// Looked up once per host and kept for the rest of the run.
std::optional<SystemProxy> systemProxy(std::string_view url);

// The CURLOPT_SSL_OPTIONS bits for every transfer (and its proxy): with
// Schannel, revocation is checked as far as the status can be learnt (a
// certificate known to be revoked still fails, an unreachable list of
// revoked certificates does not).
long systemTlsOptions();

// Makes `easy` (and its proxy connection) trust the CAs of the PEM file
// `path` (UTF-8), however the system spells file names: on Windows, where
// libcurl opens files through the ANSI code page, a path beyond it is read
// here and handed over in memory. A file that cannot be read is still named
// to libcurl, whose error then names it.
void setTrustFile(CURL* easy, const std::string& path);

} // namespace kmr::platform::http

#pragma once
// libcurl, loaded when the first request goes out rather than when the program starts: its
// dependency chain (TLS, Kerberos, LDAP, HTTP/2 ...) costs most of a short command's start-up,
// and most commands never make a request. The header gives the types and constants only.
#include <curl/curl.h>

#include "base/error.hpp"

namespace varno::net::detail {

// The libcurl functions the client calls, resolved from the loaded library.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
};

// Opens the shared library `soname` and resolves the table; "loading libcurl: <why>" when
// the library or one of its functions is missing. The library stays loaded.
Result<CurlApi> loadCurlApi(const char* soname);

// The process-wide table: "libcurl.so.4", loaded and globally initialised once, on the first
// call from any thread; a failure is remembered and returned to every caller.
Result<const CurlApi*> curlApi();

}  // namespace varno::net::detail

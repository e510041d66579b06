/*
 * Fills a table of libcurl function pointers from a library opened at run time and keeps one such
 * table for the process. The loader only opens and resolves. The accessor runs it once, does
 * libcurl's global initialisation through the new table, and stores the outcome, table or error,
 * for later calls.
 */
#include "net/curl_api.hpp"

#include <mutex>
#include <optional>

#include "base/shared_library.hpp"

namespace varno::net::detail {
Result<CurlApi> loadCurlApi(const char* soname) {
  auto lib = sys::SharedLibrary::open(soname, "libcurl");
  if (!lib) return fail(lib.error());
  CurlApi api{};
// Pairs a field with its symbol's text: easy_init is looked up as "curl_easy_init".
#define VARNO_CURL_FN(field, name) lib->resolve(#name, api.field)
  VARNO_CURL_FN(global_init, curl_global_init);
  VARNO_CURL_FN(easy_init, curl_easy_init);
  VARNO_CURL_FN(easy_cleanup, curl_easy_cleanup);
  VARNO_CURL_FN(easy_setopt, curl_easy_setopt);
  VARNO_CURL_FN(easy_getinfo, curl_easy_getinfo);
  VARNO_CURL_FN(easy_strerror, curl_easy_strerror);
  VARNO_CURL_FN(multi_init, curl_multi_init);
  VARNO_CURL_FN(multi_cleanup, curl_multi_cleanup);
  VARNO_CURL_FN(multi_add_handle, curl_multi_add_handle);
  VARNO_CURL_FN(multi_remove_handle, curl_multi_remove_handle);
  VARNO_CURL_FN(multi_perform, curl_multi_perform);
  VARNO_CURL_FN(multi_poll, curl_multi_poll);
  VARNO_CURL_FN(multi_wakeup, curl_multi_wakeup);
  VARNO_CURL_FN(multi_info_read, curl_multi_info_read);
  VARNO_CURL_FN(multi_strerror, curl_multi_strerror);
  VARNO_CURL_FN(slist_append, curl_slist_append);
  VARNO_CURL_FN(slist_free_all, curl_slist_free_all);
  VARNO_CURL_FN(url, curl_url);
  VARNO_CURL_FN(url_set, curl_url_set);
  VARNO_CURL_FN(url_get, curl_url_get);
  VARNO_CURL_FN(url_cleanup, curl_url_cleanup);
  VARNO_CURL_FN(url_strerror, curl_url_strerror);
  VARNO_CURL_FN(free, curl_free);
  VARNO_CURL_FN(share_init, curl_share_init);
  VARNO_CURL_FN(share_setopt, curl_share_setopt);
  VARNO_CURL_FN(share_cleanup, curl_share_cleanup);
#undef VARNO_CURL_FN
  // One check covers every lookup above, so a new function must be resolved before it.
  if (auto st = lib->check(); !st) return fail(st.error());
  return api;
}

Result<const CurlApi*> curlApi() {
  static std::once_flag once;
  static std::optional<Result<CurlApi>> loaded;
  std::call_once(once, [] {
    auto api = loadCurlApi("libcurl.so.4");
    if (api) {
      CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT);
      if (rc != CURLE_OK) {
        // The message is built through the table before the assignment replaces that table with
        // the error.
        api = fail(errorf("loading libcurl: global initialisation: {}", api->easy_strerror(rc)));
      }
    }
    loaded.emplace(std::move(api));
  });
  if (!*loaded) return fail(loaded->error());
  // Unwraps the optional, then the Result; the pointer stays valid because the static is not
  // written again.
  return &**loaded;
}

}  // namespace varno::net::detail

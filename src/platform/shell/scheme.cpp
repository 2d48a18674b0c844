// The program's own scheme: the embedded front-end files (with the page's policy) and the
// one-time addresses of raw answers' bytes.
#include <libsoup/soup.h>

#include "platform/shell/shell_impl.hpp"

namespace ostrel::shell {
namespace {

// Answers `request` with `body` (taken over) and the headers every answer of the scheme carries;
// a policy header when `csp` is set.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body, const std::string& type,
             const char* cache_control, const std::string* csp) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The explicit Content-Type header goes out only with a 200; the 404 names its type through the
  // response's own content type alone.
  if (status == 200) soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (cache_control != nullptr) soup_message_headers_append(headers, "Cache-Control", cache_control);
  if (csp != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  // The response takes ownership of `headers`, so they are not freed with the objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  // The stream holds its own reference to the bytes, so dropping the caller's here leaves them
  // readable until WebKit has read the stream.
  g_bytes_unref(body);
}

}  // namespace

// Splits on the path: addresses under the bytes prefix are answered from `pending_bytes` and never
// fall through to the embedded files; any other path goes to `serve_asset`. An address that does
// not parse, or has a host other than "localhost", reaches neither and ends in the not-found
// error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = impl_of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool ok_host = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  // Copied into a string because the parsed address, which owns the path, is released on the next
  // line.
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  constexpr std::string_view kBytesPath = "/.bridge/bytes/";
  if (ok_host && path.starts_with(kBytesPath)) {
    // The key is the rest of the path: "/.bridge/bytes/7" looks up "7".
    auto it = impl->pending_bytes.find(path.substr(kBytesPath.size()));
    if (it == impl->pending_bytes.end()) {
      // Unknown, or already fetched: never the page's own files in place of an answer's bytes.
      respond(request, 404, "Not Found", g_bytes_new(nullptr, 0), "application/octet-stream", "no-store", nullptr);
      return;
    }
    // Moved to the heap so the bytes outlive the map entry: `body` points into this vector without
    // a copy, and its free function deletes the vector with the last reference.
    auto* bytes = new std::vector<std::uint8_t>(std::move(it->second));
    // Erasing the entry makes the address good for one fetch; a second one gets the 404 above.
    impl->pending_bytes.erase(it);
    GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                              bytes);
    respond(request, 200, "OK", body, "application/octet-stream", "no-store", nullptr);
    return;
  }
  std::optional<ServedAsset> asset;
  if (ok_host) asset = serve_asset(embedded_asset_index(), path, impl->app->config().csp, embedded_page_hashes());
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // `g_bytes_new` copies the file's body, so the answer does not depend on `asset`, which ends
  // with this function.
  respond(request, 200, "OK", g_bytes_new(asset->body.data(), asset->body.size()), asset->content_type, nullptr,
          asset->csp ? &*asset->csp : nullptr);
}

}  // namespace ostrel::shell

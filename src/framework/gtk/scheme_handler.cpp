/*
 * Answers one request of the application's scheme, start to finish. The request's URL, its view's
 * URL and a few headers are gathered into plain facts, and the serving rule judges them before the
 * host is asked for anything. A refusal or a missing host finishes the request with a GError;
 * otherwise the host's asset becomes a memory stream with a status and headers. Each path finishes
 * the request exactly once.
 */
#include "framework/gtk/scheme_handler.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "framework/gtk/scheme_rule.hpp"

namespace vk::framework::gtk {
namespace {

// The facts are views into strings owned by the request, its web view and its headers, so they
// must be used while those live and not be stored. What is missing stays empty, which the rule
// reads as not sent.
SchemeRequest facts_of(WebKitURISchemeRequest* request) {
  // A string_view must not be built from a null pointer, hence the test.
  auto text = [](const char* value) { return value != nullptr ? std::string_view(value) : ""; };
  SchemeRequest facts;
  facts.uri = text(webkit_uri_scheme_request_get_uri(request));
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    facts.view_uri = text(webkit_web_view_get_uri(view));
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    facts.origin = text(soup_message_headers_get_one(headers, "Origin"));
    facts.referer = text(soup_message_headers_get_one(headers, "Referer"));
    facts.accept = text(soup_message_headers_get_one(headers, "Accept"));
    facts.upgrade_insecure_requests =
        text(soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests"));
  }
  return facts;
}

}  // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, BackendHost* host) {
  if (host == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (auto refusal = scheme_request_refusal(facts_of(request))) {
    // A string_view need not end in a null character, so the length goes along as the precision of
    // "%.*s".
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%.*s",
                                static_cast<int>(refusal->size()), refusal->data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer = host->serve_asset(path != nullptr ? path : "");
  // The body moves to the heap so that the stream can read it without a copy after this function
  // returns; the GBytes deletes it when its last reference goes.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      body);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so the body stays alive until the stream is
  // done with it.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  const std::string type = content_type_header(answer.mime_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type given above is not part of the header set that fetch, XHR and
  // streaming compilation read: it is sent as a header too.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Refused to other origins by the check above; said for engines that heed it.
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-origin");
  if (answer.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer.content_security_policy->c_str());
  }
  // Takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace vk::framework::gtk

/*
 * Decides whether a URL may be reached under the scopes of an access table. check_url_scopes
 * gathers compiled scopes, those named by id through their ScopeCache slots and the plugin's
 * global one compiled anew on each call, then tries the deny rules of all of them before any allow
 * rule. Compiling turns each usable JSON entry into a UrlPattern, and an unusable deny entry into
 * a refusal of everything. With no scope at all, or no allow pattern that matches, the answer is a
 * refusal.
 */
#include "config/fetch_scope.hpp"

#include <optional>
#include <utility>

namespace vk::config {
namespace {

std::optional<UrlPattern> entry_pattern(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return std::nullopt;
  auto pattern = UrlPattern::compile(url->get_ref<const std::string&>());
  if (!pattern) return std::nullopt;
  return std::move(*pattern);
}

void add_scope(CompiledScope& compiled, const UrlScope& scope) {
  for (const json::Value& entry : scope.allow) {
    if (auto pattern = entry_pattern(entry)) compiled.allow.push_back(std::move(*pattern));
  }
  for (const json::Value& entry : scope.deny) {
    if (auto pattern = entry_pattern(entry)) {
      compiled.deny.push_back(std::move(*pattern));
    } else {
      compiled.deny_all = true;
    }
  }
}

bool any_matches(const std::vector<UrlPattern>& patterns, const Url& url) {
  for (const UrlPattern& pattern : patterns) {
    if (pattern.matches(url)) return true;
  }
  return false;
}

}  // namespace

CompiledScope compile_scope(const UrlScope& scope) {
  CompiledScope compiled;
  add_scope(compiled, scope);
  return compiled;
}

const CompiledScope& ScopeCache::get(const UrlScope& scope) const {
  // Concurrent first callers wait here until compiled_ is filled, so the returned reference can be
  // read without a lock. Later calls ignore `scope`.
  std::call_once(once_, [&] { compiled_ = compile_scope(scope); });
  return compiled_;
}

ScopeCaches make_scope_caches(const AccessTable& table) {
  ScopeCaches caches;
  for (const auto& [id, scope] : table.url_scopes) {
    caches.emplace(id, std::make_unique<ScopeCache>());
  }
  return caches;
}

std::string scope_refusal_message(const Url& url) {
  return "url not allowed on the configured scope: " + url.href();
}

Expected<void, std::string> check_url_scopes(const AccessTable& table, const ScopeCaches& caches,
                                             std::string_view plugin,
                                             std::span<const std::uint64_t> scope_ids,
                                             const Url& url) {
  std::vector<const CompiledScope*> scopes;
  for (std::uint64_t id : scope_ids) {
    auto scope = table.url_scopes.find(id);
    auto cache = caches.find(id);
    if (scope == table.url_scopes.end() || cache == caches.end()) continue;
    scopes.push_back(&cache->second->get(scope->second));
  }
  // The global scopes have no cache slot; they are empty in this shell.
  std::optional<CompiledScope> global;
  if (auto found = table.global_scopes.find(plugin); found != table.global_scopes.end()) {
    global = compile_scope(found->second);
    // `global` is declared outside this block because the pointer must stay valid through both
    // loops below.
    scopes.push_back(&*global);
  }
  // Denials need a pass of their own: if one scope allows the URL and a later one denies it, a
  // merged loop would admit it before reaching the denial.
  for (const CompiledScope* scope : scopes) {
    if (scope->deny_all || any_matches(scope->deny, url)) {
      return unexpected(scope_refusal_message(url));
    }
  }
  for (const CompiledScope* scope : scopes) {
    if (any_matches(scope->allow, url)) return {};
  }
  return unexpected(scope_refusal_message(url));
}

}  // namespace vk::config

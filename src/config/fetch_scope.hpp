#pragma once
// The URL scopes of the access table, compiled for checking: each scope's
// entries become URL patterns once, on first use, in the scope's cache slot;
// a URL is then refused when a deny pattern matches it and admitted only when
// an allow pattern does.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/url.hpp"
#include "config/access_table.hpp"
#include "config/url_pattern.hpp"

namespace vk::config {

// A scope's entries as patterns. An allow entry that is not {"url": pattern}
// with a pattern that compiles admits nothing; such a deny entry refuses
// everything, so a broken deny list never opens the scope.
struct CompiledScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
  bool deny_all = false;
};

[[nodiscard]] CompiledScope compile_scope(const UrlScope& scope);

// The cache slot of one scope: empty until the first check that reads it.
class ScopeCache {
 public:
  // The compiled form of `scope`, which must be the scope this slot belongs
  // to; compiled by the first caller, any thread; later calls share it.
  [[nodiscard]] const CompiledScope& get(const UrlScope& scope) const;

 private:
  mutable std::once_flag once_;
  mutable CompiledScope compiled_;
};

// One empty slot per scope id of the table, in ascending id.
using ScopeCaches = std::map<std::uint64_t, std::unique_ptr<ScopeCache>>;
[[nodiscard]] ScopeCaches make_scope_caches(const AccessTable& table);

// "url not allowed on the configured scope: {href}"
[[nodiscard]] std::string scope_refusal_message(const Url& url);

// Checks `url` against the scopes `scope_ids` (those of the grants the call
// was admitted under), then the global scope of `plugin`: refused when a deny
// pattern matches, else admitted when an allow pattern does, else refused.
// Ids the table does not hold contribute nothing. Thread-safe.
[[nodiscard]] Expected<void, std::string> check_url_scopes(const AccessTable& table,
                                                           const ScopeCaches& caches,
                                                           std::string_view plugin,
                                                           std::span<const std::uint64_t> scope_ids,
                                                           const Url& url);

}  // namespace vk::config

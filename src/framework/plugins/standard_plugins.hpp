#pragma once
// The framework's standard plugins that the application registers: process
// (exit, restart), shell (open), opener, HTTP fetch and updater. Their
// commands are reached as "plugin:<name>|<command>" and only when the access
// layer grants them to the calling window.
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/app.hpp"

namespace vk::framework {

// Hands a URL or a folder to the system's default handler. The error is a
// sentence.
using OpenTarget = std::function<Expected<void, std::string>(std::string_view target)>;
// Whether `open` may hand this target over.
using OpenPolicy = std::function<bool(std::string_view target)>;

// "process": `exit` {code?: i64, default 0} and `restart`; both answer null and
// end the run through the exit sequence.
class ProcessPlugin final : public Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return "process"; }
  bool handle(Invocation& invocation) override;
};

// "shell": `open` {path: text, with?: text}. A target the policy refuses is
// rejected with "Not allowed to open path {}"; the opener's failure is
// rejected with its sentence. Child-process commands are not offered. Its
// page script sends clicks on links that leave the page to `open`.
class ShellPlugin final : public Plugin {
 public:
  ShellPlugin(OpenTarget opener, OpenPolicy policy)
      : opener_(std::move(opener)), policy_(std::move(policy)) {}
  [[nodiscard]] std::string_view name() const override { return "shell"; }
  bool handle(Invocation& invocation) override;
  [[nodiscard]] std::string page_script() const override;

 private:
  OpenTarget opener_;
  OpenPolicy policy_;
};

// "opener": `open_url` {url}, `open_path` {path} and `reveal_item_in_dir`
// {path}, each through the opener. Its page script sends clicks on links that
// leave the page (or any link clicked with Ctrl or Shift) to `open_url`.
class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(OpenTarget opener) : opener_(std::move(opener)) {}
  [[nodiscard]] std::string_view name() const override { return "opener"; }
  bool handle(Invocation& invocation) override;
  [[nodiscard]] std::string page_script() const override;

 private:
  OpenTarget opener_;
};

// A plugin known by name whose commands this build does not carry out: every
// call the access layer admits is answered "Command {} not found".
class NamedPlugin final : public Plugin {
 public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace vk::framework

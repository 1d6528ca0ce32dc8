/*
 * Answers the `exit`, `restart` and open commands and builds the page scripts that send link
 * clicks to those same open commands. A click goes from the script through `invoke` to a plugin's
 * `handle`, then through `open_with` to the opener. A handler returns true once it has answered
 * the call and false when the command is not its own.
 */
#include "framework/plugins/standard_plugins.hpp"

#include <string>
#include <utility>

#include "framework/params.hpp"

namespace vk::framework {
namespace {

// Sends a click on a link that leaves the page to the native side instead of
// navigating. `modifiers` also takes any link clicked with Ctrl or Shift held.
std::string link_script(std::string_view command, std::string_view key, bool modifiers) {
  // Listens in the capture phase, so it sees the click before the link's own handlers. `command`
  // and `key` are pasted in unescaped, so pass only literals that are valid in a quoted string and
  // as a property name.
  std::string script =
      "(function(){document.addEventListener('click',function(e){"
      "var a=e.target&&e.target.closest?e.target.closest('a[href]'):null;if(!a)return;"
      "var u;try{u=new URL(a.href,window.location.href);}catch(_){return;}"
      "if(['http:','https:','mailto:','tel:'].indexOf(u.protocol)<0)return;"
      "if(a.target!=='_blank'";
  if (modifiers) script += "&&!e.ctrlKey&&!e.shiftKey";
  script +=
      ")return;e.preventDefault();"
      "if(window.__VK_INTERNALS__)window.__VK_INTERNALS__.invoke('";
  script.append(command).append("',{").append(key).append(":u.href}).catch(function(){});");
  script += "},true);})();";
  return script;
}

// Answers the invocation on every path and so returns true even after a rejection. A null `policy`
// skips the check.
bool open_with(Invocation& invocation, const OpenTarget& opener, std::string_view key,
               const OpenPolicy* policy) {
  auto target = required_arg<std::string>(invocation, key);
  if (!target) {
    reject_parameter_error(invocation, target.error());
    return true;
  }
  // The policy must run before the opener, whose effect outside the program cannot be undone.
  if (policy != nullptr && !(*policy)(*target)) {
    std::move(invocation.responder()).reject_message("Not allowed to open path " + *target);
    return true;
  }
  if (auto opened = opener(*target); !opened) {
    std::move(invocation.responder()).reject_message(opened.error());
    return true;
  }
  std::move(invocation.responder()).resolve("null");
  return true;
}

}  // namespace

bool ProcessPlugin::handle(Invocation& invocation) {
  if (invocation.command() == "exit") {
    auto code = optional_arg<std::int64_t>(invocation, "code");
    if (!code) {
      reject_parameter_error(invocation, code.error());
      return true;
    }
    // The reply is sent before the exit is asked for, so that the page's call is answered first. A
    // missing `code` exits with 0.
    const AppHandle app = invocation.app();
    std::move(invocation.responder()).resolve("null");
    app.exit(static_cast<int>(code->value_or(0)), describe_call(invocation, name()));
    return true;
  }
  if (invocation.command() == "restart") {
    const AppHandle app = invocation.app();
    std::move(invocation.responder()).resolve("null");
    app.restart(describe_call(invocation, name()));
    return true;
  }
  return false;
}

bool ShellPlugin::handle(Invocation& invocation) {
  if (invocation.command() != "open") return false;
  return open_with(invocation, opener_, "path", &policy_);
}

std::string ShellPlugin::page_script() const {
  return link_script("plugin:shell|open", "path", false);
}

bool OpenerPlugin::handle(Invocation& invocation) {
  const std::string& command = invocation.command();
  if (command == "open_url") return open_with(invocation, opener_, "url", nullptr);
  if (command == "open_path" || command == "reveal_item_in_dir") {
    return open_with(invocation, opener_, "path", nullptr);
  }
  return false;
}

std::string OpenerPlugin::page_script() const {
  return link_script("plugin:opener|open_url", "url", true);
}

}  // namespace vk::framework

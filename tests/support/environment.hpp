#pragma once
// One of this process's environment variables set for a test's scope and put
// back afterwards. The product never changes its own environment (other
// threads read it); a test does, only while no other thread of its own runs.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vk::testing {

class ScopedEnvironmentVariable {
 public:
  // Sets `name` to `value`, or removes it when `value` is absent.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* was = std::getenv(name_.c_str())) saved_ = was;
    set(value);
  }
  ~ScopedEnvironmentVariable() { set(saved_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C runtime's own call keeps its copy and the system's in step; an
    // empty value removes the variable.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vk::testing

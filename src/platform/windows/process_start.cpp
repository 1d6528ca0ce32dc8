/*
 * Starts a Windows process whose three standard streams are new pipes, and builds the command line
 * and environment block that it is given. A caller fills a ProcessStart, adding the arguments one
 * by one with append_quoted_argument and, for changed variables, pointing at a block from
 * inherit_with that must outlive the call. start_process then makes the pipes, names the child's
 * three ends as the only handles to pass on, and creates the process. New handles go into owners
 * at once, so an early error return closes them.
 */
#include "platform/windows/process_start.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/random.hpp"
#include "platform/windows/system_error.hpp"

namespace vk::platform::windows {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// The views need not be terminated, so their lengths are passed. A failed comparison returns 0,
// which is not CSTR_EQUAL, and so counts as different names.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name of an entry: what precedes the first "=" after its first
// character (Windows keeps per-drive folders as "=C:=C:\\...").
std::wstring_view name_of(std::wstring_view entry) {
  // Searching from index 1 steps over a leading "=": "=C:=C:\work" gives "=C:", and "A=1" gives
  // "A".
  const auto equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Keeps the system's copy of our environment alive. The views from entries() point into it, so
// they must not outlive this object.
class EnvironmentStrings {
 public:
  EnvironmentStrings() : strings_(GetEnvironmentStringsW()) {}
  ~EnvironmentStrings() {
    if (strings_ != nullptr) FreeEnvironmentStringsW(strings_);
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;

  [[nodiscard]] std::vector<std::wstring_view> entries() const {
    std::vector<std::wstring_view> out;
    if (strings_ == nullptr) return out;
    // Entries lie back to back and an empty one ends them: in "A=1\0BC=2\0\0" the steps are 4 and
    // 5 characters, then the loop stops.
    for (const wchar_t* entry = strings_; *entry != L'\0';) {
      const std::wstring_view text(entry);
      out.push_back(text);
      entry += text.size() + 1;
    }
    return out;
  }

 private:
  wchar_t* strings_;
};

// A pipe name nobody can guess before we have created it.
Expected<std::wstring, std::error_code> pipe_name() {
  // Shared by all threads; fetch_add gives each call its own number, so two pipes of this process
  // differ in name even if their random parts were equal.
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t nonce[8] = {};
  if (!fill_random(nonce)) return unexpected(std::make_error_code(std::errc::io_error));
  std::uint64_t random = 0;
  for (const auto byte : nonce) random = (random << 8) | byte;
  return L"\\\\.\\pipe\\vk-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random);
}

// Which way a pipe carries bytes.
enum class Flow { FromChild, ToChild };

// A pipe whose end on our side is overlapped (so one thread can wait on both
// output pipes and the process, and a write to the child can be cancelled at
// its deadline): the server end of a named pipe of our own. The child's end
// is inheritable and plain.
Expected<void, std::error_code> make_overlapped_pipe(Flow flow, UniqueHandle& ours,
                                                     UniqueHandle& childs) {
  auto name = pipe_name();
  if (!name) return unexpected(name.error());
  const bool from_child = flow == Flow::FromChild;
  const DWORD access = from_child ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes this fail if the name already exists, and the limit of one
  // instance leaves room for our own client only. Without security attributes this end is not
  // inheritable.
  UniqueHandle server(
      CreateNamedPipeW(name->c_str(), access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!server) return unexpected(last_error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opening the name connects the two ends at once, so no ConnectNamedPipe is needed.
  UniqueHandle client(CreateFileW(name->c_str(), from_child ? GENERIC_WRITE : GENERIC_READ, 0,
                                  &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return unexpected(last_error());
  ours = std::move(server);
  childs = std::move(client);
  return {};
}

// A pipe from the child to us with plain (blocking) ends.
Expected<void, std::error_code> make_plain_output_pipe(UniqueHandle& ours, UniqueHandle& childs) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, kPipeBuffer)) return unexpected(last_error());
  // CreatePipe made both ends inheritable, and ours must lose that below. They get owners first,
  // so that a failure there closes both.
  UniqueHandle read_handle(read_end);
  UniqueHandle write_handle(write_end);
  if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) return unexpected(last_error());
  ours = std::move(read_handle);
  childs = std::move(write_handle);
  return {};
}

// The size of an attribute list has to be asked for: the first call, without a buffer, fails and
// reports the bytes needed. The second sets the list up inside storage_, which must not be resized
// after that. get() is null if it failed.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

void append_quoted_argument(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  // An empty argument needs quotes as well, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  // Backslashes are held back until the next character shows how many to write: in a\"b one stands
  // before the quote, so 1 * 2 + 1 = 3 are written, then the quote. Before a letter, one stays
  // one.
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where each needs its
    // double and the quote its own escape.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote, too.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

WideEnvironment WideEnvironment::inherit_with(std::span<const Override> overrides) {
  const EnvironmentStrings ours;
  // One item per variable: an entry of ours as it is, or an override.
  struct Item {
    std::wstring_view name;
    std::wstring_view entry;
    const Override* override = nullptr;
  };
  // Items hold views into `ours` and the caller's overrides, so both must live until the
  // characters are copied into the block.
  std::vector<Item> items;
  for (const auto entry : ours.entries()) {
    bool overridden = false;
    for (const auto& variable : overrides)
      overridden = overridden || same_name(name_of(entry), variable.name);
    if (!overridden) items.push_back({name_of(entry), entry});
  }
  for (const auto& variable : overrides) items.push_back({variable.name, {}, &variable});
  // Sorted by name without case, as CreateProcessW expects; of two overrides
  // whose names differ only in case the later wins.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return CompareStringOrdinal(a.name.data(), static_cast<int>(a.name.size()), b.name.data(),
                                static_cast<int>(b.name.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<Item> unique;
  for (const auto& item : items) {
    // Equal names are neighbours now, and the stable sort kept their order, so dropping the
    // earlier lets the later win: overrides PATH=a and Path=b leave Path=b.
    if (!unique.empty() && same_name(unique.back().name, item.name)) unique.pop_back();
    unique.push_back(item);
  }

  // Must cover all that is pushed below, or the block would be reallocated. A single override A=1
  // counts 1 + 1 + 2 on top of these 2: 6 reserved, 5 used.
  std::size_t size = 2;
  for (const auto& item : unique) {
    size += item.override ? item.override->name.size() + item.override->value.size() + 2
                          : item.entry.size() + 1;
  }
  WideEnvironment environment;
  environment.block_.reserve(size);
  auto& block = environment.block_;
  for (const auto& item : unique) {
    if (item.override) {
      block.insert(block.end(), item.override->name.begin(), item.override->name.end());
      block.push_back(L'=');
      block.insert(block.end(), item.override->value.begin(), item.override->value.end());
    } else {
      block.insert(block.end(), item.entry.begin(), item.entry.end());
    }
    block.push_back(L'\0');
  }
  // An empty block still needs its second terminator.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return environment;
}

WideEnvironment::~WideEnvironment() {
  // An ordinary memset just before the memory is freed could be optimised away; SecureZeroMemory
  // is not. It counts bytes, hence the factor.
  if (!block_.empty()) SecureZeroMemory(block_.data(), block_.size() * sizeof(wchar_t));
}

Expected<StartedProcess, std::error_code> start_process(const ProcessStart& start) {
  StartedProcess started;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle stdin_read;
  if (start.overlapped_input) {
    if (auto made = make_overlapped_pipe(Flow::ToChild, started.stdin_write, stdin_read); !made) {
      return unexpected(made.error());
    }
  } else {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return unexpected(last_error());
    stdin_read.reset(read_end);
    started.stdin_write.reset(write_end);
    // Ours stays ours.
    if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0)) return unexpected(last_error());
  }
  // The child's ends are held only until we return. If we kept a write end open, reads from that
  // pipe would not end when the child exits.
  UniqueHandle stdout_write;
  UniqueHandle stderr_write;
  const auto make = [&start](UniqueHandle& ours, UniqueHandle& childs) {
    return start.overlapped_output ? make_overlapped_pipe(Flow::FromChild, ours, childs)
                                   : make_plain_output_pipe(ours, childs);
  };
  if (auto made = make(started.stdout_read, stdout_write); !made) return unexpected(made.error());
  if (auto made = make(started.stderr_read, stderr_write); !made) return unexpected(made.error());

  AttributeList attributes(1);
  if (attributes.get() == nullptr) return unexpected(last_error());
  // The attribute list stores a pointer to this array, not a copy, so the array must stay in scope
  // until CreateProcessW has run.
  HANDLE inherited[] = {stdin_read.get(), stdout_write.get(), stderr_write.get()};
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return unexpected(last_error());
  }

  STARTUPINFOEXW info{};
  // The size of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT; this is how the
  // attribute list is found.
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = stdin_read.get();
  info.StartupInfo.hStdOutput = stdout_write.get();
  info.StartupInfo.hStdError = stderr_write.get();
  info.lpAttributeList = attributes.get();

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  // The caller must then resume the process, which runs nothing until that happens.
  if (start.suspended) flags |= CREATE_SUSPENDED;
  // CreateProcessW may write to the command line.
  std::vector<wchar_t> command_line(start.command_line.begin(), start.command_line.end());
  // The range copied above leaves out the string's terminator.
  command_line.push_back(L'\0');
  PROCESS_INFORMATION process{};
  // Inheritance has to be on (TRUE) for the handle list to work; the list then narrows it to the
  // three pipe ends.
  if (!CreateProcessW(start.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      start.environment, start.folder ? start.folder->c_str() : nullptr,
                      &info.StartupInfo, &process)) {
    return unexpected(last_error());
  }
  // Both handles are ours to close, the thread's as well as the process's.
  started.process.reset(process.hProcess);
  started.thread.reset(process.hThread);
  started.id = process.dwProcessId;
  return started;
}

}  // namespace vk::platform::windows

// Fuzz entry: the connector's standard output as the bridge reads it. The
// bytes are framed by the output reader (from an in-memory file, in its own
// 8 KiB reads) and every frame is read as an event.
// Properties: framing and reading never crash; a frame is never empty nor
// longer than the limit; a validated event written back for the page reads
// back as the same event.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/unique_fd.hpp"
#include "whatsapp/connector_event.hpp"
#include "whatsapp/connector_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::whatsapp;
  const vk::platform::UniqueFd file(::memfd_create("connector-output", MFD_CLOEXEC));
  if (!file.valid()) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::write(file.get(), data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) std::abort();

  ConnectorFrameReader frames(file);
  for (;;) {
    auto frame = frames.next();
    if (!frame || !*frame) return 0;
    const std::string& text = **frame;
    if (text.empty() || text.size() > kMaxConnectorFrameBytes) std::abort();
    auto event = read_connector_event(text);
    if (!event) continue;
    auto again = read_connector_event(forwarded_event_text(*event));
    if (!again || !(*again == *event)) std::abort();
  }
}

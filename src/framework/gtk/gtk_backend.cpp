#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/bridge/bridge_scripts.hpp"
#include "framework/gtk/page_message.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#endif

namespace vk::framework {
namespace {

constexpr const char* kIpcHandler = "vkIpc";
// The answer to a call that came while too many were waiting to be read.
constexpr std::string_view kTooManyCallsWaiting = "too many calls waiting";
// The largest call text taken, in parts: twice the largest body a command
// accepts (64 MiB), for the escapes of its JSON.
constexpr std::size_t kMaxCallBytes = std::size_t{128} << 20;
constexpr std::string_view kCallTooLarge = "the call is too large";
constexpr std::string_view kWindowClosed = "the window is closed";
// The script world that alone can reach the IPC channel. Its script runs in
// the top frame only, so a frame inside a page (possibly from elsewhere) has
// no channel at all and cannot call as the page that holds it.
constexpr const char* kBridgeWorld = "vk-bridge";
// The most an answer or event hands the page in one message; a longer one
// goes in pieces the page asks for one at a time, so the main loop runs
// between them.
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// The pages a window's load script and the frame guard run in: those of the
// application's origin, the only ones the scheme serves.
constexpr const char* kAppPages[] = {"vk://localhost/*", nullptr};

// Wraps a script the shell evaluates so that it runs only in a page of the
// application's origin. The window checks the committed page before it
// hands a script over; this check closes the gap in which another page has
// already committed in the web process but not yet been reported. `window`
// and `location.origin` are unforgeable, so no page can make it pass.
std::string for_app_pages_only(std::string_view script) {
  std::string guarded = "if (window.location.origin === \"";
  guarded.append(kAppOrigin).append("\") {\n").append(script).append("\n}");
  return guarded;
}

struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// One message of a call: its text of `size` bytes, used from `skip` on (past
// the part marker).
struct Part {
  GText text;
  std::size_t size = 0;
  std::size_t skip = 0;
};

// A text a page takes in pieces (a large answer or event): its chunks, the
// concatenation of which is the text, each ending at a character's end. A
// whole text has every chunk at once; a streamed one gets them from one
// producer thread, which is held back while kAheadBytes or more wait to be
// taken, so the text is never whole here. Pieces are taken on the main
// thread.
class PieceFeed {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t{4} << 20;

  using Chunk = std::shared_ptr<const std::string>;

  PieceFeed() = default;
  explicit PieceFeed(std::vector<Chunk> chunks) : ended_(true) {
    for (Chunk& chunk : chunks) chunks_.push_back(std::move(chunk));
  }

  // Producer: adds a chunk once fewer than kAheadBytes wait. False (the
  // chunk dropped) once the feed is cancelled: the producer stops.
  bool push(std::string chunk) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return cancelled_ || waiting_ < kAheadBytes; });
    if (cancelled_) return false;
    waiting_ += chunk.size();
    chunks_.push_back(std::make_shared<const std::string>(std::move(chunk)));
    return true;
  }
  // Producer: no chunk follows.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  // Nobody takes the text any more: the producer is released.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      chunks_.clear();
    }
    room_.notify_all();
  }

  // "+" and the next piece (at most kPieceBytes, never cut inside a
  // character), or "=" and the last one; none while no byte is ready.
  std::optional<std::string> take() {
    std::string piece = "+";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!chunks_.empty()) {
        const std::string& chunk = *chunks_.front();
        const std::size_t left = chunk.size() - at_;
        std::size_t count = std::min(kPieceBytes + 1 - piece.size(), left);
        const bool full = count < left;
        if (full) {
          // Back to the start of the character at the cut; a piece that
          // would be empty (no character starts within reach) takes the
          // bytes as they are.
          std::size_t end = at_ + count;
          while (end > at_ && (static_cast<unsigned char>(chunk[end]) & 0xC0) == 0x80) --end;
          if (end > at_) {
            count = end - at_;
          } else if (piece.size() > 1) {
            count = 0;
          }
        }
        piece.append(chunk, at_, count);
        at_ += count;
        if (at_ == chunk.size()) {
          waiting_ -= std::min(waiting_, chunk.size());
          chunks_.pop_front();
          at_ = 0;
        }
        if (full) break;
      }
      if (chunks_.empty() && ended_) {
        piece[0] = '=';
      } else if (piece.size() == 1) {
        return std::nullopt;
      }
    }
    room_.notify_all();
    return piece;
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Chunk> chunks_;
  std::size_t at_ = 0;
  // Bytes of the chunks not yet taken (a streamed text's).
  std::size_t waiting_ = 0;
  bool ended_ = false;
  bool cancelled_ = false;
};

// The texts a window's page takes in pieces, by id, until it has taken the
// last piece or its page has gone. A request for a piece not yet made waits
// here, and is answered once the piece is. Main thread only.
class PieceStore {
 public:
  PieceStore() = default;
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;
  ~PieceStore() { clear(); }

  std::uint64_t add(std::shared_ptr<PieceFeed> feed) {
    const std::uint64_t id = next_id_++;
    texts_.emplace(id, Text{std::move(feed), nullptr, nullptr});
    return id;
  }

  // Answers `reply` with the next piece of text `id` ("!" for an id not
  // held), now or once it is made. Takes `context` and `reply` over.
  void request(std::uint64_t id, JSCContext* context, WebKitScriptMessageReply* reply) {
    auto found = texts_.find(id);
    if (found == texts_.end() || found->second.reply != nullptr) {
      return finish(context, reply, "!");
    }
    found->second.context = context;
    found->second.reply = reply;
    serve(found);
  }

  // A piece of `feed` may be ready for a request waiting for one.
  void made(const PieceFeed* feed) {
    for (auto at = texts_.begin(); at != texts_.end(); ++at) {
      if (at->second.feed.get() == feed) return serve(at);
    }
  }

  // Drops every text (their producers stop) and answers the requests
  // waiting with "!".
  void clear() {
    auto texts = std::move(texts_);
    texts_.clear();
    for (auto& [id, text] : texts) {
      text.feed->cancel();
      if (text.reply != nullptr) finish(text.context, text.reply, "!");
    }
  }

 private:
  struct Text {
    std::shared_ptr<PieceFeed> feed;
    JSCContext* context = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
  };

  static void finish(JSCContext* context, WebKitScriptMessageReply* reply,
                     const std::string& text) {
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void serve(std::map<std::uint64_t, Text>::iterator at) {
    Text& text = at->second;
    if (text.reply == nullptr) return;
    std::optional<std::string> piece = text.feed->take();
    if (!piece) return;
    JSCContext* context = std::exchange(text.context, nullptr);
    WebKitScriptMessageReply* reply = std::exchange(text.reply, nullptr);
    if (piece->front() == '=') texts_.erase(at);
    finish(context, reply, *piece);
  }

  std::map<std::uint64_t, Text> texts_;
  std::uint64_t next_id_ = 1;
};

// Reads one window's call messages off the main thread, one at a time in the
// order they came, so a large call does not stop the window, a window's calls
// keep their order, and no window's calls wait for another's. Each read
// message goes to `done` on the reader's thread. Bounded: while the texts waiting exceed
// kMaxWaitingBytes (or kMaxWaitingCalls), `submit` refuses. Destruction waits for the message being
// read (one parse), drops the rest.
class MessageReader {
 public:
  using Done = UniqueFunction<void(Expected<PageMessage, std::string>)>;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{256} << 20;
  static constexpr std::size_t kMaxWaitingCalls = 4096;

  // `before_read` (may be empty) is called on the reader's thread with each
  // call's size before it is read.
  explicit MessageReader(std::function<void(std::size_t)> before_read)
      : before_read_(std::move(before_read)), thread_([this] { loop(); }) {}
  ~MessageReader() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The call's text is its parts' texts joined. Any thread; never waits for
  // a read. False when the bound is reached.
  bool submit(std::vector<Part> parts, Done done) {
    std::size_t size = 0;
    for (const Part& part : parts) size += part.size;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || jobs_.size() >= kMaxWaitingCalls ||
          (!jobs_.empty() && waiting_bytes_ + size > kMaxWaitingBytes)) {
        return false;
      }
      waiting_bytes_ += size;
      jobs_.push_back(Job{std::move(parts), size, std::move(done)});
    }
    wake_.notify_one();
    return true;
  }

 private:
  struct Job {
    std::vector<Part> parts;
    std::size_t size = 0;
    Done done;
  };

  static std::string_view view(const Part& part) {
    if (!part.text) return {};
    std::string_view text(part.text.get(), part.size);
    return text.substr(std::min(part.skip, text.size()));
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (before_read_) before_read_(job.size);
      std::string joined;
      std::string_view text;
      if (job.parts.size() == 1) {
        text = view(job.parts.front());
      } else {
        joined.reserve(job.size);
        for (const Part& part : job.parts) joined.append(view(part));
        text = joined;
      }
      auto message = read_page_message(text);
      job.parts.clear();
      joined = std::string();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_bytes_ -= job.size;
      }
      job.done(std::move(message));
    }
  }

  std::function<void(std::size_t)> before_read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waiting_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// JSON string literal of `text` (for the event name in a delivered event).
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The main-thread queue: tasks run in the order posted, from one idle source
// on the default main context. Shared with every responder still out, so an
// answer that comes after the back end is gone finds a closed queue rather
// than a dangling one.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  bool post(UniqueFunction<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source, &MainQueue::on_idle, new std::shared_ptr<MainQueue>(shared_from_this()),
          [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
      g_source_attach(source, nullptr);
      g_source_unref(source);
    }
    return true;
  }

  // Runs what is queued now, and what those tasks queue, until none is left.
  void drain() {
    for (;;) {
      std::deque<UniqueFunction<void()>> batch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(queue_);
        if (batch.empty()) return;
      }
      for (auto& task : batch) task();
    }
  }

  void close() {
    std::deque<UniqueFunction<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

 private:
  static gboolean on_idle(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->scheduled_ = false;
    }
    self->drain();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<UniqueFunction<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) ? PermissionKind::Camera
                                                                   : PermissionKind::Microphone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  return PermissionKind::Other;
}

std::int32_t to_physical(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

std::uint32_t to_physical_length(int logical, double scale) {
  return logical <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(logical * scale));
}

#ifdef GDK_WINDOWING_X11
// On an X display the X server's own values are read: GDK's logical ones are
// the server's divided by the scale and rounded down, so at scale 2 an odd
// position or size would come back a pixel off.

// Holds X errors of the calls made while it lives (a window may be gone by
// the time it is asked about). Main thread.
class XErrorTrap {
 public:
  explicit XErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~XErrorTrap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the server's answers; false when one of the calls failed.
  bool succeeded() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_) == 0;
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};

// Four CARDINALs of a window's property (left, right, top, bottom for the
// frame extents); none when the property is absent or malformed.
std::optional<std::array<long, 4>> edge_property(GdkDisplay* gdk_display, Window window,
                                                 const char* name) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status =
      XGetWindowProperty(display, window, gdk_x11_get_xatom_by_name_for_display(gdk_display, name),
                         0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
  const std::unique_ptr<unsigned char, XFreeDeleter> held(data);
  if (status != Success || type != XA_CARDINAL || format != 32 || count != 4) return std::nullopt;
  std::array<long, 4> edges{};
  // Xlib hands 32-bit items over as longs.
  std::memcpy(edges.data(), data, sizeof edges);
  for (long& edge : edges) edge = std::clamp(edge, 0L, 1L << 16);
  return edges;
}

struct ServerGeometry {
  PhysicalPosition inner_position;
  PhysicalSize inner_size;
  PhysicalPosition outer_position;
  PhysicalSize outer_size;
};

// A toplevel's client area and frame as the X server holds them. The client
// area leaves out the invisible margins of client-side decorations
// (_GTK_FRAME_EXTENTS); the frame is the window manager's
// (_NET_FRAME_EXTENTS), none without one. None off X11 or on an X error.
std::optional<ServerGeometry> server_geometry(GdkWindow* surface) {
  if (!GDK_IS_X11_WINDOW(surface)) return std::nullopt;
  GdkDisplay* gdk_display = gdk_window_get_display(surface);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window window = GDK_WINDOW_XID(surface);
  XErrorTrap trap(gdk_display);
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) == 0 ||
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  const auto shadow = edge_property(gdk_display, window, "_GTK_FRAME_EXTENTS");
  const auto frame = edge_property(gdk_display, window, "_NET_FRAME_EXTENTS");
  if (!trap.succeeded()) return std::nullopt;
  ServerGeometry geometry;
  long left = x;
  long top = y;
  long inner_width = width;
  long inner_height = height;
  if (shadow) {
    left += (*shadow)[0];
    top += (*shadow)[2];
    inner_width = std::max(0L, inner_width - (*shadow)[0] - (*shadow)[1]);
    inner_height = std::max(0L, inner_height - (*shadow)[2] - (*shadow)[3]);
  }
  geometry.inner_position = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
  geometry.inner_size = {static_cast<std::uint32_t>(inner_width),
                         static_cast<std::uint32_t>(inner_height)};
  const std::array<long, 4> edges = frame.value_or(std::array<long, 4>{});
  geometry.outer_position = {static_cast<std::int32_t>(left - edges[0]),
                             static_cast<std::int32_t>(top - edges[2])};
  geometry.outer_size = {static_cast<std::uint32_t>(inner_width + edges[0] + edges[1]),
                         static_cast<std::uint32_t>(inner_height + edges[2] + edges[3])};
  return geometry;
}

struct ServerArea {
  PhysicalPosition position;
  PhysicalSize size;
};

// A monitor's area as the X server's RandR extension holds it: the RandR
// monitor that holds the monitor's output, else the output's CRTC. None off
// X11, for a monitor GDK did not take from RandR, or on an X error.
std::optional<ServerArea> server_monitor_area(GdkMonitor* monitor) {
  if (!GDK_IS_X11_MONITOR(monitor)) return std::nullopt;
  const XID output = gdk_x11_monitor_get_output(monitor);
  if (output == None) return std::nullopt;
  GdkDisplay* gdk_display = gdk_monitor_get_display(monitor);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = XDefaultRootWindow(display);
  XErrorTrap trap(gdk_display);
  std::optional<ServerArea> area;
  int major = 0;
  int minor = 0;
  if (XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || minor >= 5)) {
    int count = 0;
    const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
        XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
    for (int i = 0; monitors && i < count && !area; ++i) {
      const XRRMonitorInfo& info = monitors.get()[i];
      for (int o = 0; o < info.noutput; ++o) {
        if (info.outputs[o] != output) continue;
        area = ServerArea{{info.x, info.y},
                          {static_cast<std::uint32_t>(std::max(0, info.width)),
                           static_cast<std::uint32_t>(std::max(0, info.height))}};
        break;
      }
    }
  }
  if (!area) {
    const std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
        XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
    const std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> info(
        resources ? XRRGetOutputInfo(display, resources.get(), output) : nullptr,
        &XRRFreeOutputInfo);
    if (info && info->crtc != None) {
      const std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
          XRRGetCrtcInfo(display, resources.get(), info->crtc), &XRRFreeCrtcInfo);
      if (crtc) area = ServerArea{{crtc->x, crtc->y}, {crtc->width, crtc->height}};
    }
  }
  if (!trap.succeeded()) return std::nullopt;
  return area;
}

// The pointer on the X server's root window. None off X11, or while the
// pointer is on another screen.
std::optional<PhysicalPosition> server_pointer(GdkDisplay* gdk_display) {
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return std::nullopt;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  Window root = None;
  Window child = None;
  int x = 0;
  int y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned mask = 0;
  XErrorTrap trap(gdk_display);
  const bool same_screen = XQueryPointer(display, XDefaultRootWindow(display), &root, &child, &x,
                                         &y, &window_x, &window_y, &mask) == True;
  if (!trap.succeeded() || !same_screen) return std::nullopt;
  return PhysicalPosition{x, y};
}
#endif

MonitorInfo monitor_info(GdkMonitor* monitor) {
  const double scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  MonitorInfo info;
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model != nullptr ? model : "";
  info.position = {to_physical(area.x, scale), to_physical(area.y, scale)};
  info.size = {to_physical_length(area.width, scale), to_physical_length(area.height, scale)};
  info.work_position = {to_physical(work.x, scale), to_physical(work.y, scale)};
  info.work_size = {to_physical_length(work.width, scale), to_physical_length(work.height, scale)};
  info.scale_factor = scale;
#ifdef GDK_WINDOWING_X11
  if (const auto server = server_monitor_area(monitor)) {
    // The work area is the toolkit's (it knows every window manager's way of
    // saying it); each of its edges that is the monitor's own edge is taken
    // from the server, one inside the monitor (a panel's) is scaled.
    const std::int64_t left = server->position.x;
    const std::int64_t top = server->position.y;
    const std::int64_t right = left + server->size.width;
    const std::int64_t bottom = top + server->size.height;
    const std::int64_t work_left = work.x == area.x ? left : info.work_position.x;
    const std::int64_t work_top = work.y == area.y ? top : info.work_position.y;
    const std::int64_t work_right = work.x + work.width == area.x + area.width
                                        ? right
                                        : to_physical(work.x + work.width, scale);
    const std::int64_t work_bottom = work.y + work.height == area.y + area.height
                                         ? bottom
                                         : to_physical(work.y + work.height, scale);
    info.position = server->position;
    info.size = server->size;
    info.work_position = {static_cast<std::int32_t>(work_left),
                          static_cast<std::int32_t>(work_top)};
    info.work_size = {
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, work_right - work_left)),
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, work_bottom - work_top))};
  }
#endif
  return info;
}

// Whether a window manager carries out maximize requests. On an X display
// without one (a bare virtual display) the back end maximizes by itself.
bool window_manager_maximizes() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    return gdk_x11_screen_supports_net_wm_hint(
               gdk_display_get_default_screen(display),
               gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT")) == TRUE;
  }
#endif
  return true;
}

// A print in progress: the printer search, then the print operation. Shared
// by the callbacks so that whichever comes last frees it; answers once.
constexpr unsigned kPrinterSearchSeconds = 10;
constexpr std::string_view kNoPrinter = "no printer is available";

struct PrintJob {
  PrintJob() = default;
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;
  ~PrintJob() {
    if (view != nullptr) g_object_unref(view);
  }

  void finish(Expected<void, std::string> outcome) {
    if (answered) return;
    answered = true;
    done(std::move(outcome));
  }

  PrintDone done;
  WebKitWebView* view = nullptr;
  std::string printer;
  bool searching = true;
  bool answered = false;
};

}  // namespace

std::string content_type_header(std::string_view media_type) {
  if (media_type.empty()) return "application/octet-stream";
  std::string header(media_type);
  const bool text = media_type.substr(0, 5) == "text/";
  if (text && media_type.find("charset=") == std::string_view::npos) header += "; charset=utf-8";
  return header;
}

std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  std::string out(kAppOrigin);
  if (url.empty() || url.front() != '/') out += '/';
  out.append(url);
  return out;
}

bool is_app_url(std::string_view uri) noexcept {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

CallOrigin origin_of_page(std::string_view uri) {
  if (is_app_url(uri)) return CallOrigin::local_page();
  return CallOrigin::remote(std::string(uri));
}

std::optional<std::string_view> scheme_request_refusal(const SchemeRequest& request) {
  if (!is_app_url(request.uri)) return "not an address of the application";
  if (!request.origin.empty() && request.origin != kAppOrigin) {
    return "requested by a page of another origin";
  }
  if (!request.referer.empty() && !is_app_url(request.referer)) {
    return "requested by a page of another origin";
  }
  if (is_app_url(request.view_uri)) return std::nullopt;
  const bool document =
      request.accept.starts_with("text/html") && request.upgrade_insecure_requests == "1";
  if (!document) return "requested by a page of another origin";
  return std::nullopt;
}

class GtkBackend::Impl {
 public:
  class Window;

  explicit Impl(GtkBackendOptions options) : options_(options) {
    context_ = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context_, options_.sandbox ? TRUE : FALSE);
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
  }

  ~Impl() {
    queue_->close();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_object_unref(context_);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->host_ == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    if (auto refusal = scheme_request_refusal(facts_of(request))) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%.*s",
                                  static_cast<int>(refusal->size()), refusal->data());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = self->host_->serve_asset(path != nullptr ? path : "");
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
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

  static SchemeRequest facts_of(WebKitURISchemeRequest* request) {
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

  GtkBackendOptions options_;
  BackendHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::map<std::string, Window*, std::less<>> windows_;
};

// One GTK window holding one webview. Owned by the framework; the widgets go
// when it goes, or earlier when the user closes the window.
class GtkBackend::Impl::Window final : public BackendWindow, public NativeWebview {
 public:
  Window(Impl& impl, const WindowSettings& settings)
      : impl_(impl),
        label_(settings.label),
        reader_(std::make_unique<MessageReader>(
            [hook = impl.options_.before_read, label = settings.label](std::size_t bytes) {
              if (hook) hook(label, bytes);
            })) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* guard = webkit_user_script_new(
        std::string(bridge::frame_guard_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppPages, nullptr);
    webkit_user_content_manager_add_script(content, guard);
    webkit_user_script_unref(guard);
    add_script(content, std::string(bridge::channel_script()), kBridgeWorld);
    add_script(content, std::string(bridge::page_bridge_script()));
    if (impl_.host_ != nullptr) {
      for (const std::string& script : impl_.host_->page_scripts()) add_script(content, script);
    }
    g_signal_connect(content, "script-message-with-reply-received::vkIpc",
                     G_CALLBACK(&Window::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                           kBridgeWorld);
    content_ = content;

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_.context_,
                                         "user-content-manager", content, nullptr));
    WebKitSettings* web = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_media_stream(web, TRUE);
    webkit_settings_set_enable_javascript(web, settings.javascript_disabled ? FALSE : TRUE);
    webkit_settings_set_enable_developer_extras(web,
                                                settings.devtools.value_or(false) ? TRUE : FALSE);
    if (settings.user_agent) webkit_settings_set_user_agent(web, settings.user_agent->c_str());
    if (impl_.options_.mock_capture_devices) {
      g_object_set(web, "enable-mock-capture-devices", TRUE, nullptr);
    }
    if (settings.background_color) {
      const Color& c = *settings.background_color;
      GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
      webkit_web_view_set_background_color(view_, &rgba);
    }
    g_signal_connect(view_, "permission-request", G_CALLBACK(&Window::on_permission), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply(settings);
    set_icon();
    remember(settings);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
    impl_.windows_[label_] = this;

    webkit_web_view_load_uri(view_, page_url(settings.url).c_str());
    if (settings.visible) {
      gtk_widget_show_all(GTK_WIDGET(window_));
    } else {
      gtk_widget_show(GTK_WIDGET(view_));
    }
  }

  ~Window() override {
    // Producers of streamed answers stop; requests waiting are answered.
    pieces_->clear();
    if (load_script_ != nullptr) webkit_user_script_unref(load_script_);
    auto found = impl_.windows_.find(label_);
    if (found != impl_.windows_.end() && found->second == this) impl_.windows_.erase(found);
    g_signal_handlers_disconnect_by_data(content_, this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      forget_inspector();
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(content_);
  }

  bool unminimize() override {
    if (window_ == nullptr) return false;
    gtk_window_deiconify(window_);
    return true;
  }
  bool show() override {
    if (window_ == nullptr) return false;
    gtk_widget_show_all(GTK_WIDGET(window_));
    return true;
  }
  bool set_focus() override {
    if (window_ == nullptr) return false;
    gtk_window_present(window_);
    return true;
  }
  // Only a page of the application's own origin gets the shell's scripts
  // and events; for any other page they are dropped.
  bool eval(std::string_view script) override {
    if (window_ == nullptr) return false;
    // Scripts for a window whose first page has not begun yet would run in
    // the blank document that page replaces: they wait for it, and go only
    // if it is an app page.
    return eval_in(script, nullptr);
  }
  bool set_load_script(std::string_view script) override {
    if (window_ == nullptr) return false;
    if (load_script_ != nullptr) {
      webkit_user_content_manager_remove_script(content_, load_script_);
      webkit_user_script_unref(load_script_);
    }
    // At document start of every app page the window loads from now on
    // (a reload included), before the page's own scripts.
    load_script_ =
        webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAppPages, nullptr);
    webkit_user_content_manager_add_script(content_, load_script_);
    return eval(script);
  }
  void deliver_event(std::string_view event, std::string_view payload) override {
    deliver_shared_event(event, std::make_shared<const std::string>(payload));
  }
  // The event goes to the bridge's own world as "[name,payload]": whole when
  // small, otherwise as an id whose pieces the page then asks for (the
  // payload itself kept, not copied).
  void deliver_shared_event(std::string_view event,
                            const std::shared_ptr<const std::string>& payload) override {
    if (window_ == nullptr || (committed_ && !app_page_)) return;
    std::string head = "[" + json_string(event) + ",";
    const std::string_view value = payload->empty() ? std::string_view("null") : *payload;
    std::string script = "window.__vkBridgeEvent&&window.__vkBridgeEvent(";
    if (head.size() + value.size() + 1 <= kPieceBytes) {
      head.append(value).append("]");
      script.append("false,").append(json_string(head)).append(");");
    } else {
      std::vector<PieceFeed::Chunk> chunks;
      chunks.push_back(std::make_shared<const std::string>(std::move(head)));
      chunks.push_back(payload);
      chunks.push_back(std::make_shared<const std::string>("]"));
      const std::uint64_t id = pieces_->add(std::make_shared<PieceFeed>(std::move(chunks)));
      script.append("true,\"").append(std::to_string(id)).append("\");");
    }
    (void)eval_in(script, kBridgeWorld);
  }
  NativeWebview& native() override { return *this; }
  void close() override {
    // The widget goes from the loop; `destroy` then reports the close.
    impl_.queue_->post([impl = &impl_, label = label_] {
      auto found = impl->windows_.find(label);
      if (found != impl->windows_.end() && found->second->window_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(found->second->window_));
      }
    });
  }

  bool add_permission_handler(PermissionHandler handler) override {
    handlers_.push_back(std::move(handler));
    return true;
  }

  [[nodiscard]] Expected<WindowState, std::string> state() const override {
    if (window_ == nullptr) return unexpected(std::string("the window is closed"));
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkWindow* surface = gtk_widget_get_window(widget);
    WindowState state;
    const double scale = gtk_widget_get_scale_factor(widget);
    state.scale_factor = scale;
    const char* title = gtk_window_get_title(window_);
    state.title = title != nullptr ? title : "";
    // Dark when asked for, or when the desktop's theme is a dark variant.
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme_name, nullptr);
    const std::string_view name = theme_name != nullptr ? theme_name : "";
    const bool dark_variant = name.size() >= 5 && (name.substr(name.size() - 5) == "-dark" ||
                                                   name.substr(name.size() - 5) == ":dark");
    g_free(theme_name);
    state.theme = dark == TRUE || dark_variant ? Theme::Dark : Theme::Light;
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    state.inner_size = {to_physical_length(width, scale), to_physical_length(height, scale)};
    state.outer_size = state.inner_size;
    if (surface != nullptr) {
      int x = 0;
      int y = 0;
      gdk_window_get_origin(surface, &x, &y);
      state.inner_position = {to_physical(x, scale), to_physical(y, scale)};
      GdkRectangle frame{};
      gdk_window_get_frame_extents(surface, &frame);
      state.outer_position = {to_physical(frame.x, scale), to_physical(frame.y, scale)};
      state.outer_size = {to_physical_length(frame.width, scale),
                          to_physical_length(frame.height, scale)};
#ifdef GDK_WINDOWING_X11
      if (const auto server = server_geometry(surface)) {
        state.inner_position = server->inner_position;
        state.inner_size = server->inner_size;
        state.outer_position = server->outer_position;
        state.outer_size = server->outer_size;
      }
#endif
      const GdkWindowState flags = gdk_window_get_state(surface);
      state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
      state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      if (GdkMonitor* monitor =
              gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)) {
        state.monitor = monitor_info(monitor);
      }
    } else {
      state.outer_position = state.inner_position;
    }
    state.maximized = state.maximized || own_maximize_.has_value();
    int view_x = 0;
    int view_y = 0;
    if (gtk_widget_get_realized(GTK_WIDGET(view_)) == TRUE) {
      (void)gtk_widget_translate_coordinates(GTK_WIDGET(view_), widget, 0, 0, &view_x, &view_y);
    }
    state.webview_position = {to_physical(view_x, scale), to_physical(view_y, scale)};
    state.webview_size = {
        to_physical_length(gtk_widget_get_allocated_width(GTK_WIDGET(view_)), scale),
        to_physical_length(gtk_widget_get_allocated_height(GTK_WIDGET(view_)), scale)};
    // The webview ends where the client area does: GTK rounds an odd client
    // area up to whole logical pixels (641 device pixels at scale 2 are 321).
    const auto room = [](std::uint32_t length, std::int32_t offset) -> std::uint32_t {
      return offset <= 0 ? length : length - std::min(length, static_cast<std::uint32_t>(offset));
    };
    state.webview_size.width =
        std::min(state.webview_size.width, room(state.inner_size.width, state.webview_position.x));
    state.webview_size.height = std::min(state.webview_size.height,
                                         room(state.inner_size.height, state.webview_position.y));
    state.focused = gtk_window_is_active(window_) == TRUE;
    state.decorated = gtk_window_get_decorated(window_) == TRUE;
    state.resizable = gtk_window_get_resizable(window_) == TRUE;
    state.maximizable = maximizable_;
    state.minimizable = minimizable_;
    state.closable = closable_;
    // A minimized window is not shown, though it stays shown for GTK.
    state.visible = gtk_widget_get_visible(widget) == TRUE && !state.minimized;
    state.enabled = gtk_widget_get_sensitive(widget) == TRUE;
    state.always_on_top = always_on_top_;
    state.devtools = devtools_;
    return state;
  }

  Expected<void, std::string> toggle_maximize() override {
    if (window_ == nullptr) return unexpected(std::string("the window is closed"));
    if (own_maximize_) {
      const GdkRectangle before = *own_maximize_;
      own_maximize_.reset();
      gtk_window_move(window_, before.x, before.y);
      gtk_window_resize(window_, before.width, before.height);
      return {};
    }
    if (gtk_window_is_maximized(window_) == TRUE) {
      gtk_window_unmaximize(window_);
      return {};
    }
    if (window_manager_maximizes()) {
      gtk_window_maximize(window_);
      return {};
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(
                                                   gdk_window_get_display(surface), surface)
                                             : nullptr;
    if (monitor == nullptr) return unexpected(std::string("the window is on no monitor"));
    GdkRectangle before{};
    gtk_window_get_position(window_, &before.x, &before.y);
    gtk_window_get_size(window_, &before.width, &before.height);
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    own_maximize_ = before;
    gtk_window_move(window_, work.x, work.y);
    gtk_window_resize(window_, work.width, work.height);
    return {};
  }

  Expected<void, std::string> toggle_devtools() override {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (inspector == nullptr) return unexpected(std::string("the webview has no inspector"));
    if (devtools_open_) {
      devtools_open_ = false;
      webkit_web_inspector_close(inspector);
      return {};
    }
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    if (!inspector_watched_) {
      inspector_watched_ = true;
      g_signal_connect(inspector, "closed", G_CALLBACK(&Window::on_inspector_closed), this);
    }
    devtools_open_ = true;
    webkit_web_inspector_show(inspector);
    return {};
  }

  // Searches the printers without waiting (a virtual one, such as printing to
  // a file, does not count), then prints the page to the default or first
  // one without a dialog. The search is bounded: a print system that does not
  // answer in time counts as none.
  void print(PrintDone done) override {
    auto job = std::make_shared<PrintJob>();
    job->done = std::move(done);
    job->view = WEBKIT_WEB_VIEW(g_object_ref(view_));
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kPrinterSearchSeconds,
        [](gpointer data) -> gboolean {
          auto& job = **static_cast<std::shared_ptr<PrintJob>*>(data);
          if (job.searching) {
            job.searching = false;
            job.finish(unexpected("no printer answered within " +
                                  std::to_string(kPrinterSearchSeconds) + " seconds"));
          }
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PrintJob>(job),
        [](gpointer data) { delete static_cast<std::shared_ptr<PrintJob>*>(data); });
    gtk_enumerate_printers(
        [](GtkPrinter* printer, gpointer data) -> gboolean {
          auto& job = **static_cast<std::shared_ptr<PrintJob>*>(data);
          if (gtk_printer_is_virtual(printer) == TRUE) return FALSE;
          const bool preferred = gtk_printer_is_default(printer) == TRUE;
          if (job.printer.empty() || preferred) job.printer = gtk_printer_get_name(printer);
          return preferred ? TRUE : FALSE;
        },
        new std::shared_ptr<PrintJob>(job),
        [](gpointer data) {
          // The search has ended.
          std::unique_ptr<std::shared_ptr<PrintJob>> held(
              static_cast<std::shared_ptr<PrintJob>*>(data));
          PrintJob& job = **held;
          if (!job.searching) return;
          job.searching = false;
          if (job.printer.empty()) return job.finish(unexpected(std::string(kNoPrinter)));
          start_print(*held);
        },
        FALSE);
  }

  bool place(int x, int y, int width, int height) {
    if (window_ == nullptr) return false;
    gtk_window_move(window_, x, y);
    gtk_window_resize(window_, width, height);
    return true;
  }

  WebKitWebView* view() const { return view_; }
  bool loaded() const { return loaded_; }
  void on_loaded(std::function<void()> done) { load_waiters_.push_back(std::move(done)); }

 private:
  // As eval, in the page's world (none) or the named one.
  bool eval_in(std::string_view script, const char* world) {
    if (window_ == nullptr) return false;
    // Scripts for a window whose first page has not begun yet would run in
    // the blank document that page replaces: they wait for it, and go only
    // if it is an app page.
    if (!committed_) {
      held_scripts_.push_back(HeldScript{std::string(script), world});
      return true;
    }
    if (!app_page_) return false;
    const std::string guarded = for_app_pages_only(script);
    webkit_web_view_evaluate_javascript(view_, guarded.data(), static_cast<gssize>(guarded.size()),
                                        world, nullptr, nullptr, nullptr, nullptr);
    return true;
  }

  static void reply_with(JSCContext* context, WebKitScriptMessageReply* reply,
                         const std::string& text) {
    JSCValue* answer = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  }

  void drop_parts() {
    parts_.clear();
    parts_bytes_ = 0;
  }

  static void add_script(WebKitUserContentManager* content, const std::string& source,
                         const char* world = nullptr) {
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  void set_icon() {
    const GtkBackendOptions::Icon& icon = impl_.options_.icon;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return;
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  void apply(const WindowSettings& settings) {
    closable_ = settings.closable;
    gtk_window_set_title(window_, settings.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(settings.width),
                                static_cast<int>(settings.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
      geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
      geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) {
      gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                    static_cast<GdkWindowHints>(hints));
    }
    if (settings.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (settings.x && settings.y)
      gtk_window_move(window_, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    gtk_window_set_resizable(window_, settings.resizable ? TRUE : FALSE);
    gtk_window_set_deletable(window_, settings.closable ? TRUE : FALSE);
    gtk_window_set_decorated(window_, settings.decorations ? TRUE : FALSE);
    gtk_window_set_focus_on_map(window_, settings.focus ? TRUE : FALSE);
    gtk_window_set_accept_focus(window_, settings.focusable ? TRUE : FALSE);
    gtk_window_set_keep_above(window_, settings.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window_, settings.always_on_bottom ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar ? TRUE : FALSE);
    if (settings.visible_on_all_workspaces) gtk_window_stick(window_);
    if (settings.maximized) gtk_window_maximize(window_);
    if (settings.fullscreen) gtk_window_fullscreen(window_);
    if (settings.theme) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   *settings.theme == Theme::Dark ? TRUE : FALSE, nullptr);
    }
    if (settings.parent) {
      auto found = impl_.windows_.find(*settings.parent);
      if (found != impl_.windows_.end() && found->second->window_ != nullptr) {
        gtk_window_set_transient_for(window_, found->second->window_);
      }
    }
  }

  // A call from the page. The origin comes from the URL the webview reports,
  // never from the message.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::shared_ptr<MainQueue> queue = self->impl_.queue_;
    std::weak_ptr<PieceStore> pieces = self->pieces_;
    // Answers the page on the main thread, once: whole when small, otherwise
    // with the id of the answer's pieces.
    auto send = [queue, context, reply, pieces](bool ok, std::string json) {
      const bool posted =
          queue->post([context, reply, pieces, ok, json = std::move(json)]() mutable {
            const std::string flag = ok ? "1" : "0";
            auto store = pieces.lock();
            if (json.size() + 1 <= kPieceBytes || !store) {
              reply_with(context, reply, flag + json);
            } else {
              std::vector<PieceFeed::Chunk> chunks;
              chunks.push_back(std::make_shared<const std::string>(flag));
              chunks.push_back(std::make_shared<const std::string>(std::move(json)));
              reply_with(
                  context, reply,
                  "*" + std::to_string(store->add(std::make_shared<PieceFeed>(std::move(chunks)))));
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
          });
      // Once the loop is gone the page is too; the objects stay unreleased
      // rather than released off the main thread.
      (void)posted;
    };
    // A streamed result: the page gets the id of its pieces at once, and the
    // thread that resolved (the command's, never the main one) makes them as
    // the page takes them, a few ahead at most, until the last or until the
    // page has gone.
    auto stream_send = [queue, context, reply, pieces](std::unique_ptr<AnswerStream> stream) {
      // Cancels the feed (releasing this thread) unless the page got its id.
      struct Registration {
        explicit Registration(std::shared_ptr<PieceFeed> given) : feed(std::move(given)) {}
        std::shared_ptr<PieceFeed> feed;
        bool done = false;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() {
          if (!done) feed->cancel();
        }
      };
      auto feed = std::make_shared<PieceFeed>();
      auto registration = std::make_unique<Registration>(feed);
      (void)queue->post([context, reply, pieces, registration = std::move(registration)] {
        if (auto store = pieces.lock()) {
          registration->done = true;
          reply_with(context, reply, "*" + std::to_string(store->add(registration->feed)));
        } else {
          reply_with(context, reply, "0" + json_string(kWindowClosed));
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
      if (!feed->push("1")) return;
      for (;;) {
        std::string chunk = stream->next();
        const bool last = chunk.empty();
        if (last) {
          feed->end();
        } else if (!feed->push(std::move(chunk))) {
          return;
        }
        (void)queue->post([pieces, feed] {
          if (auto store = pieces.lock()) store->made(feed.get());
        });
        if (last) return;
      }
    };

    GText text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    const char kind = text ? text.get()[0] : '\0';
    const std::size_t size = text ? std::strlen(text.get()) : 0;
    if (kind == '<') {
      // The next piece of a large answer or event, now or once it is made.
      std::uint64_t id = 0;
      const std::string_view digits(text.get() + 1, size - 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (error != std::errc() || end != digits.data() + digits.size()) id = 0;
      // From the queue, not from here: the page asks for the next piece as
      // soon as it has one, and answered at once the web engine went from
      // piece to piece without the loop's other sources getting a turn
      // (the loop stood still for the whole text).
      (void)queue->post([pieces, id, context, reply] {
        if (auto store = pieces.lock()) {
          store->request(id, context, reply);
        } else {
          reply_with(context, reply, "!");
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        }
      });
      return TRUE;
    }
    if (kind == '+') {
      // A part of a large call: kept (within the bound) until its last part.
      if (!self->parts_overflow_ && self->parts_bytes_ + size <= kMaxCallBytes) {
        self->parts_bytes_ += size;
        self->parts_.push_back(Part{std::move(text), size, 1});
      } else {
        self->parts_overflow_ = true;
        self->drop_parts();
      }
      send(true, "null");
      return TRUE;
    }
    // A whole call ("{") ends any parts a page left unfinished, unused.
    std::vector<Part> parts = kind == '=' ? std::move(self->parts_) : std::vector<Part>{};
    const bool overflow =
        kind == '=' && (self->parts_overflow_ || self->parts_bytes_ + size > kMaxCallBytes);
    self->parts_.clear();
    self->parts_bytes_ = 0;
    self->parts_overflow_ = false;
    if (kind != '=' && kind != '{') {
      send(false, json_string(kInvalidPageMessage));
      return TRUE;
    }
    if (overflow) {
      send(false, json_string(kCallTooLarge));
      return TRUE;
    }
    parts.push_back(Part{std::move(text), size, kind == '=' ? std::size_t{1} : std::size_t{0}});
    // The page that sent it: a page committed later must not lend its origin.
    CallOrigin origin = origin_of_page(self->committed_uri_);
    Impl* impl = &self->impl_;
    const bool queued = self->reader_->submit(
        std::move(parts), [impl, queue, send, stream_send, label = self->label_,
                           origin = std::move(origin)](Expected<PageMessage, std::string> message) {
          if (!message) {
            send(false, json_string(message.error()));
            return;
          }
          // Dispatched from the main thread, in the order the reader read them.
          (void)queue->post(
              [impl, send, stream_send, label, origin, message = std::move(*message)]() mutable {
                IpcCall call{
                    std::move(message.command),
                    Arguments(std::move(message.args)),
                    label,
                    label,
                    origin,
                    Responder(
                        [send](Answer answer) mutable { send(answer.ok, std::move(answer.json)); },
                        [stream_send](std::unique_ptr<AnswerStream> stream) mutable {
                          stream_send(std::move(stream));
                        }),
                    std::move(message.repeated_keys)};
                if (impl->host_ != nullptr) impl->host_->ipc(std::move(call));
              });
        });
    if (!queued) send(false, json_string(kTooManyCallsWaiting));
    return TRUE;
  }

  // Every request goes through the handlers; what they leave undecided is
  // denied.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    PermissionRequest decision(permission_kind(request), self->committed_uri_);
    for (auto& handler : self->handlers_) handler(decision);
    if (decision.state() == PermissionState::Allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The page that now runs: while a load is still provisional the view's
      // URI already names the page to come, but the calls are the old page's.
      const char* uri = webkit_web_view_get_uri(self->view_);
      self->committed_uri_ = uri != nullptr ? uri : "";
      self->app_page_ = origin_of_page(self->committed_uri_).local;
      // Parts of the page before are never completed by this one, nor are its
      // pieces taken (those held for the first page are its own).
      self->drop_parts();
      self->parts_overflow_ = false;
      if (self->committed_) self->pieces_->clear();
    }
    if (event == WEBKIT_LOAD_COMMITTED && !self->committed_) {
      self->committed_ = true;
      // Held for the first page; eval drops them when it is not an app page.
      auto held = std::move(self->held_scripts_);
      self->held_scripts_.clear();
      for (const HeldScript& script : held) (void)self->eval_in(script.text, script.world);
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    auto waiters = std::move(self->load_waiters_);
    self->load_waiters_.clear();
    for (auto& done : waiters) done();
  }

  static void start_print(const std::shared_ptr<PrintJob>& job) {
    // The window may have closed while the printers were searched.
    if (!GTK_IS_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(job->view)))) {
      return job->finish(unexpected(std::string("the window is closed")));
    }
    WebKitPrintOperation* operation = webkit_print_operation_new(job->view);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, job->printer.c_str());
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    g_signal_connect_data(
        operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
          auto& job = **static_cast<std::shared_ptr<PrintJob>*>(data);
          job.finish(unexpected("printing failed: " +
                                std::string(error != nullptr ? error->message : "unknown")));
        }),
        new std::shared_ptr<PrintJob>(job),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PrintJob>*>(data); },
        static_cast<GConnectFlags>(0));
    // Emitted last, after a failure too; the operation goes with it.
    g_signal_connect_data(
        operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* self, gpointer data) {
          auto& job = **static_cast<std::shared_ptr<PrintJob>*>(data);
          job.finish({});
          g_object_unref(self);
        }),
        new std::shared_ptr<PrintJob>(job),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PrintJob>*>(data); },
        static_cast<GConnectFlags>(0));
    webkit_print_operation_print(operation);
  }

  // The inspector may outlive this object (its webview is shared with pending
  // prints).
  void forget_inspector() {
    if (!inspector_watched_) return;
    inspector_watched_ = false;
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_), this);
  }

  static void on_inspector_closed(WebKitWebInspector*, gpointer data) {
    static_cast<Window*>(data)->devtools_open_ = false;
  }

  void remember(const WindowSettings& settings) {
    maximizable_ = settings.maximizable;
    minimizable_ = settings.minimizable;
    always_on_top_ = settings.always_on_top;
    devtools_ = settings.devtools;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    return self->closable_ ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->forget_inspector();
    g_signal_handlers_disconnect_by_data(self->view_, self);
    self->window_ = nullptr;
    // Reported from the loop: the framework then destroys this object.
    Impl* impl = &self->impl_;
    impl->queue_->post([impl, self, label = self->label_] {
      auto found = impl->windows_.find(label);
      if (found == impl->windows_.end() || found->second != self) return;
      if (impl->host_ != nullptr) impl->host_->window_closed(label);
    });
  }

  Impl& impl_;
  std::string label_;
  bool closable_ = true;
  bool maximizable_ = true;
  bool minimizable_ = true;
  bool always_on_top_ = false;
  std::optional<bool> devtools_;
  bool devtools_open_ = false;
  bool inspector_watched_ = false;
  // The place before the back end maximized the window itself.
  std::optional<GdkRectangle> own_maximize_;
  bool loaded_ = false;
  bool committed_ = false;
  std::string committed_uri_;
  // The committed page is of the application's own origin.
  bool app_page_ = false;
  struct HeldScript {
    std::string text;
    const char* world = nullptr;
  };
  std::vector<HeldScript> held_scripts_;
  WebKitUserScript* load_script_ = nullptr;
  // The parts of a large call taken so far, of the committed page.
  std::vector<Part> parts_;
  std::size_t parts_bytes_ = 0;
  bool parts_overflow_ = false;
  // Large answers and events the committed page takes in pieces. Shared with
  // the answers still out, which may come after the window has gone.
  std::shared_ptr<PieceStore> pieces_ = std::make_shared<PieceStore>();
  // Declared last, so gone first: its end waits for the call being read,
  // whose answer needs nothing of this window.
  std::unique_ptr<MessageReader> reader_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<PermissionHandler> handlers_;
  std::vector<std::function<void()>> load_waiters_;
};

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() = default;

Expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create(GtkBackendOptions options) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    // Name the display that failed, as the toolkit would have tried it.
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    const char* x11 = g_getenv("DISPLAY");
    std::string name;
    if (x11 != nullptr && *x11 != '\0') {
      name = x11;
    } else if (wayland != nullptr && *wayland != '\0') {
      name = wayland;
    }
    if (name.empty()) {
      return unexpected(
          std::string("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
    }
    return unexpected("cannot open display " + name);
  }
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::make_unique<Impl>(options)));
}

void GtkBackend::attach(BackendHost& host) { impl_->host_ = &host; }

bool GtkBackend::post(UniqueFunction<void()> task) { return impl_->queue_->post(std::move(task)); }

void GtkBackend::run() {
  if (impl_->quit_requested_) return;
  if (impl_->loop_ == nullptr) impl_->loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop_);
}

void GtkBackend::quit() {
  impl_->quit_requested_ = true;
  if (impl_->loop_ != nullptr) g_main_loop_quit(impl_->loop_);
}

void GtkBackend::run_pending() {
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
  impl_->queue_->drain();
}

Expected<std::unique_ptr<BackendWindow>, std::string> GtkBackend::create_window(
    const WindowSettings& settings) {
  if (impl_->windows_.find(settings.label) != impl_->windows_.end()) {
    return unexpected("a window labelled `" + settings.label + "` already exists");
  }
  return std::unique_ptr<BackendWindow>(std::make_unique<Impl::Window>(*impl_, settings));
}

std::vector<MonitorInfo> GtkBackend::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary != nullptr) out.push_back(monitor_info(primary));
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != nullptr && monitor != primary) out.push_back(monitor_info(monitor));
  }
  return out;
}

Expected<PhysicalPosition, std::string> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return unexpected(std::string("the display has no pointer"));
#ifdef GDK_WINDOWING_X11
  if (const auto server = server_pointer(display)) return *server;
#endif
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

bool GtkBackend::place_window(std::string_view label, int x, int y, int width, int height) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  return found->second->place(x, y, width, height);
}

void GtkBackend::evaluate_until_true(std::string label, std::string body, int retries,
                                     unsigned interval_ms, std::function<void()> done) {
  // Copies: the callback below takes the originals, and the order in which
  // the arguments are evaluated is unspecified.
  const std::string window = label;
  const std::string script = body;
  (void)evaluate(window, script,
                 [this, label = std::move(label), body = std::move(body), retries, interval_ms,
                  done = std::move(done)](const ScriptResult& answer) {
                   if ((!answer || *answer != "true") && retries > 0) {
                     struct Retry {
                       GtkBackend* backend;
                       std::string label;
                       std::string body;
                       int retries;
                       unsigned interval_ms;
                       std::function<void()> done;
                     };
                     g_timeout_add_once(
                         interval_ms,
                         [](gpointer data) {
                           std::unique_ptr<Retry> retry(static_cast<Retry*>(data));
                           retry->backend->evaluate_until_true(
                               std::move(retry->label), std::move(retry->body), retry->retries,
                               retry->interval_ms, std::move(retry->done));
                         },
                         new Retry{this, label, body, retries - 1, interval_ms, done});
                     return;
                   }
                   done();
                 });
}

bool GtkBackend::evaluate(std::string_view label, std::string body, ScriptCallback done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  auto* callback = new ScriptCallback(std::move(done));
  webkit_web_view_call_async_javascript_function(
      found->second->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCallback> callback(static_cast<ScriptCallback*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          (*callback)(unexpected(std::move(message)));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      callback);
  return true;
}

bool GtkBackend::snapshot(std::string_view label, std::string png_path,
                          std::function<void(Expected<void, std::string>)> done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  struct Pending {
    std::string path;
    std::function<void(Expected<void, std::string>)> done;
  };
  webkit_web_view_get_snapshot(
      found->second->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error != nullptr ? error->message : "snapshot failed";
          if (error != nullptr) g_error_free(error);
          pending->done(unexpected(std::move(message)));
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          pending->done(unexpected(std::string(cairo_status_to_string(status))));
          return;
        }
        pending->done({});
      },
      new Pending{std::move(png_path), std::move(done)});
  return true;
}

bool GtkBackend::load_html(std::string_view label, std::string_view html,
                           std::string_view base_uri) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  webkit_web_view_load_html(found->second->view(), std::string(html).c_str(),
                            std::string(base_uri).c_str());
  return true;
}

bool GtkBackend::load_uri(std::string_view label, std::string_view uri) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  webkit_web_view_load_uri(found->second->view(), std::string(uri).c_str());
  return true;
}

bool GtkBackend::when_loaded(std::string_view label, std::function<void()> done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  if (found->second->loaded()) {
    done();
  } else {
    found->second->on_loaded(std::move(done));
  }
  return true;
}

}  // namespace vk::framework

#include "framework/gtk/main_queue.hpp"

#include <glib.h>

#include <utility>

namespace vk::framework::gtk {

bool MainQueue::post(UniqueFunction<void()> task) {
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

void MainQueue::drain() {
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

void MainQueue::close() {
  std::deque<UniqueFunction<void()>> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

int MainQueue::on_idle(void* data) {
  auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
  // Only what was queued before: what these tasks queue waits for the next
  // round of the loop, behind what the window system delivered meanwhile (a
  // window's close among it).
  std::deque<UniqueFunction<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->scheduled_ = false;
    batch.swap(self->queue_);
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace vk::framework::gtk

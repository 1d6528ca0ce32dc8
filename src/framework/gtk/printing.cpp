/*
 * Prints a webview's page in two stages: a search of the printers picks a name, then a WebKit
 * print operation prints to it. The search's callbacks, a timer that bounds it and the operation's
 * signal handlers each own a heap-allocated shared_ptr to one job, deleted by the destroy function
 * registered with them. Two flags in the job settle the races: `searching` decides whether the
 * timer or the end of the search goes on, and `answered` lets one outcome through to the caller.
 */
#include "framework/gtk/printing.hpp"

#include <gtk/gtkunixprint.h>

#include <memory>
#include <string>
#include <utility>

namespace vk::framework::gtk {
namespace {

// A print in progress: the printer search, then the print operation. Shared
// by the callbacks so that whichever comes last frees it; answers once.
struct PrintJob {
  PrintJob() = default;
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;
  ~PrintJob() {
    if (view != nullptr) g_object_unref(view);
  }

  // After a failed print this is called twice, by "failed" with the error and then by "finished"
  // with success; `answered` makes the second call do nothing.
  void finish(Expected<void, std::string> outcome) {
    if (answered) return;
    // Set before `done` runs, so a call that comes back in from the callback finds the job
    // answered.
    answered = true;
    done(std::move(outcome));
  }

  PrintDone done;
  WebKitWebView* view = nullptr;
  std::string printer;
  bool searching = true;
  bool answered = false;
};

// gtk_widget_get_toplevel gives the widget itself when it has no parent, so a view taken out of
// its window fails the window test below.
void start_print(const std::shared_ptr<PrintJob>& job) {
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

}  // namespace

void print_page(WebKitWebView* view, PrintDone done) {
  auto job = std::make_shared<PrintJob>();
  job->done = std::move(done);
  job->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  // Not cancelled when the search ends first: it still fires, finds `searching` false and only
  // gives up its share of the job.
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
        // The first real printer is a fallback that the default replaces. With A, B (the default)
        // and C, A is taken, B overrides it, and returning TRUE stops the search before C.
        if (job.printer.empty() || preferred) job.printer = gtk_printer_get_name(printer);
        return preferred ? TRUE : FALSE;
      },
      new std::shared_ptr<PrintJob>(job),
      [](gpointer data) {
        // The search has ended.
        std::unique_ptr<std::shared_ptr<PrintJob>> held(
            static_cast<std::shared_ptr<PrintJob>*>(data));
        PrintJob& job = **held;
        // The timer has already answered, so a late search result must not start a print.
        if (!job.searching) return;
        job.searching = false;
        if (job.printer.empty()) return job.finish(unexpected(std::string(kNoPrinter)));
        start_print(*held);
      },
      FALSE);
}

}  // namespace vk::framework::gtk

// libnice and GLib, loaded when the first viewer connects.
#include <dlfcn.h>

#include <string>

#include "rtc/nice_lib.h"

namespace corvantis::rtc {
namespace {

// Debian 12's run-time names (libnice 0.1.21 and GLib 2.74); libnice brings GLib and GObject
// in, so opening those gives the same copies.
constexpr const char* kNice = "libnice.so.10";
constexpr const char* kGlib = "libglib-2.0.so.0";
constexpr const char* kGobject = "libgobject-2.0.so.0";

// Looks up `name` in `lib` and stores it cast to the member's own function-pointer type. Only the
// first symbol that comes back null is recorded in `missing`, so the error names one symbol while
// every later lookup still runs.
template <typename F>
void resolve(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (out == nullptr && missing.empty()) missing = name;
}

// RTLD_NOW binds every undefined symbol at load time rather than on first call, and RTLD_LOCAL
// keeps these symbols out of the global namespace. On failure, dlerror's text is appended to the
// kCodeNoIceLibrary error when there is any.
base::Result<void*> open(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib != nullptr) return lib;
  const char* why = dlerror();
  return base::Fail(std::string(kCodeNoIceLibrary),
                    std::string("the ICE library ") + library + " could not be loaded" +
                        (why != nullptr ? std::string(": ") + why : std::string()) + "; install libnice 0.1.21");
}

// Opens the three libraries and stops at the first that fails, then fills one table. The handles
// are never closed, so the function pointers stay valid for the life of the process. Every symbol
// is looked up before the outcome is decided.
base::Result<const NiceLib*> load() {
  auto nice = open(kNice);
  if (!nice) return base::Fail(nice.error());
  auto glib = open(kGlib);
  if (!glib) return base::Fail(glib.error());
  auto gobject = open(kGobject);
  if (!gobject) return base::Fail(gobject.error());
  // Static, so the pointer returned below outlives this call; Nice() calls load() only once, so
  // the table is filled once.
  static NiceLib t{};
  std::string missing;
  // The main-context, source, memory and list helpers are taken from the GLib handle.
  void* g = *glib;
  resolve(g, "g_main_context_new", t.main_context_new, missing);
  resolve(g, "g_main_context_unref", t.main_context_unref, missing);
  resolve(g, "g_main_context_wakeup", t.main_context_wakeup, missing);
  resolve(g, "g_main_context_push_thread_default", t.main_context_push_thread_default, missing);
  resolve(g, "g_main_context_pop_thread_default", t.main_context_pop_thread_default, missing);
  resolve(g, "g_main_context_iteration", t.main_context_iteration, missing);
  resolve(g, "g_idle_source_new", t.idle_source_new, missing);
  resolve(g, "g_timeout_source_new", t.timeout_source_new, missing);
  resolve(g, "g_source_set_callback", t.source_set_callback, missing);
  resolve(g, "g_source_attach", t.source_attach, missing);
  resolve(g, "g_source_destroy", t.source_destroy, missing);
  resolve(g, "g_source_unref", t.source_unref, missing);
  resolve(g, "g_free", t.free, missing);
  resolve(g, "g_slist_free", t.slist_free, missing);
  resolve(g, "g_slist_append", t.slist_append, missing);
  // Object properties and signal connections are taken from the GObject handle.
  void* o = *gobject;
  resolve(o, "g_object_set", t.object_set, missing);
  resolve(o, "g_object_unref", t.object_unref, missing);
  resolve(o, "g_signal_connect_data", t.signal_connect_data, missing);
  resolve(o, "g_signal_handler_disconnect", t.signal_handler_disconnect, missing);
  // The agent, candidate and address calls are taken from the libnice handle.
  void* n = *nice;
  resolve(n, "nice_agent_new_full", t.agent_new_full, missing);
  resolve(n, "nice_agent_add_local_address", t.agent_add_local_address, missing);
  resolve(n, "nice_agent_add_stream", t.agent_add_stream, missing);
  resolve(n, "nice_agent_set_relay_info", t.agent_set_relay_info, missing);
  resolve(n, "nice_agent_gather_candidates", t.agent_gather_candidates, missing);
  resolve(n, "nice_agent_set_remote_credentials", t.agent_set_remote_credentials, missing);
  resolve(n, "nice_agent_get_local_credentials", t.agent_get_local_credentials, missing);
  resolve(n, "nice_agent_set_remote_candidates", t.agent_set_remote_candidates, missing);
  resolve(n, "nice_agent_get_local_candidates", t.agent_get_local_candidates, missing);
  resolve(n, "nice_agent_send", t.agent_send, missing);
  resolve(n, "nice_agent_attach_recv", t.agent_attach_recv, missing);
  resolve(n, "nice_agent_generate_local_candidate_sdp", t.agent_generate_local_candidate_sdp, missing);
  resolve(n, "nice_agent_parse_remote_candidate_sdp", t.agent_parse_remote_candidate_sdp, missing);
  resolve(n, "nice_agent_get_selected_pair", t.agent_get_selected_pair, missing);
  resolve(n, "nice_agent_peer_candidate_gathering_done", t.agent_peer_candidate_gathering_done, missing);
  resolve(n, "nice_agent_remove_stream", t.agent_remove_stream, missing);
  resolve(n, "nice_agent_close_async", t.agent_close_async, missing);
  resolve(n, "nice_candidate_free", t.candidate_free, missing);
  resolve(n, "nice_address_init", t.address_init, missing);
  resolve(n, "nice_address_set_from_string", t.address_set_from_string, missing);
  // A single missing symbol fails the whole table, even though the others resolved.
  if (!missing.empty()) {
    return base::Fail(std::string(kCodeNoIceLibrary), std::string("the ICE library ") + kNice + " lacks " + missing);
  }
  return &t;
}

}  // namespace

// The first caller runs load() and every later call returns the same result, success or failure. A
// function-local static is initialised exactly once, even under concurrent first calls. A failed
// load is never retried.
base::Result<const NiceLib*> Nice() {
  static const base::Result<const NiceLib*> table = load();
  return table;
}

}  // namespace corvantis::rtc

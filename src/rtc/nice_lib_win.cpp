// libnice and GLib, linked in on Windows.
#include "rtc/nice_lib.h"

namespace corvantis::rtc {

// Builds the same table from functions linked at build time, so it cannot fail. The initializer is
// positional and must list the functions in NiceLib's field order.
base::Result<const NiceLib*> Nice() {
  static const NiceLib t{
      g_main_context_new, g_main_context_unref, g_main_context_wakeup, g_main_context_push_thread_default,
      g_main_context_pop_thread_default, g_main_context_iteration, g_idle_source_new, g_timeout_source_new,
      g_source_set_callback, g_source_attach, g_source_destroy, g_source_unref, g_free, g_slist_free, g_slist_append,
      g_object_set, g_object_unref, g_signal_connect_data, g_signal_handler_disconnect, nice_agent_new_full,
      nice_agent_add_local_address, nice_agent_add_stream, nice_agent_set_relay_info, nice_agent_gather_candidates,
      nice_agent_set_remote_credentials, nice_agent_get_local_credentials, nice_agent_set_remote_candidates,
      nice_agent_get_local_candidates, nice_agent_send, nice_agent_attach_recv, nice_agent_generate_local_candidate_sdp,
      nice_agent_parse_remote_candidate_sdp, nice_agent_get_selected_pair, nice_agent_peer_candidate_gathering_done,
      nice_agent_remove_stream, nice_agent_close_async, nice_candidate_free, nice_address_init, nice_address_set_from_string};
  // The static lives for the whole process, so callers may keep the pointer.
  return &t;
}

}  // namespace corvantis::rtc

// The functions of libnice and GLib that the ICE transport and the peer's event loop call, in
// one table. On Linux and the other POSIX systems the libraries are loaded when the first
// viewer connects, so the roles that never stream (version, help, the host's local clients)
// never load them; on Windows the table points at the linked libraries.
#pragma once

#include <nice/agent.h>

#include <string_view>

#include "base/error.h"

namespace corvantis::rtc {

struct NiceLib {
  // GLib: main contexts, loops and sources.
  GMainContext* (*main_context_new)();
  void (*main_context_unref)(GMainContext*);
  void (*main_context_wakeup)(GMainContext*);
  void (*main_context_push_thread_default)(GMainContext*);
  void (*main_context_pop_thread_default)(GMainContext*);
  gboolean (*main_context_iteration)(GMainContext*, gboolean may_block);
  GSource* (*idle_source_new)();
  GSource* (*timeout_source_new)(guint interval_ms);
  void (*source_set_callback)(GSource*, GSourceFunc, gpointer, GDestroyNotify);
  guint (*source_attach)(GSource*, GMainContext*);
  void (*source_destroy)(GSource*);
  void (*source_unref)(GSource*);
  void (*free)(gpointer);
  void (*slist_free)(GSList*);
  GSList* (*slist_append)(GSList*, gpointer);

  // GObject.
  void (*object_set)(gpointer object, const gchar* first_property, ...);
  void (*object_unref)(gpointer object);
  gulong (*signal_connect_data)(gpointer instance, const gchar* signal, GCallback handler, gpointer data,
                                GClosureNotify destroy, GConnectFlags flags);
  void (*signal_handler_disconnect)(gpointer instance, gulong handler_id);

  // libnice.
  NiceAgent* (*agent_new_full)(GMainContext*, NiceCompatibility, NiceAgentOption);
  gboolean (*agent_add_local_address)(NiceAgent*, NiceAddress*);
  guint (*agent_add_stream)(NiceAgent*, guint n_components);
  gboolean (*agent_set_relay_info)(NiceAgent*, guint stream, guint component, const gchar* server_ip, guint port,
                                   const gchar* username, const gchar* password, NiceRelayType type);
  gboolean (*agent_gather_candidates)(NiceAgent*, guint stream);
  gboolean (*agent_set_remote_credentials)(NiceAgent*, guint stream, const gchar* ufrag, const gchar* pwd);
  gboolean (*agent_get_local_credentials)(NiceAgent*, guint stream, gchar** ufrag, gchar** pwd);
  int (*agent_set_remote_candidates)(NiceAgent*, guint stream, guint component, const GSList* candidates);
  GSList* (*agent_get_local_candidates)(NiceAgent*, guint stream, guint component);
  gint (*agent_send)(NiceAgent*, guint stream, guint component, guint len, const gchar* buf);
  gboolean (*agent_attach_recv)(NiceAgent*, guint stream, guint component, GMainContext*, NiceAgentRecvFunc,
                                gpointer data);
  gchar* (*agent_generate_local_candidate_sdp)(NiceAgent*, NiceCandidate*);
  NiceCandidate* (*agent_parse_remote_candidate_sdp)(NiceAgent*, guint stream, const gchar* sdp);
  gboolean (*agent_get_selected_pair)(NiceAgent*, guint stream, guint component, NiceCandidate** local,
                                      NiceCandidate** remote);
  gboolean (*agent_peer_candidate_gathering_done)(NiceAgent*, guint stream);
  void (*agent_remove_stream)(NiceAgent*, guint stream);
  void (*agent_close_async)(NiceAgent*, GAsyncReadyCallback, gpointer);
  void (*candidate_free)(NiceCandidate*);
  void (*address_init)(NiceAddress*);
  gboolean (*address_set_from_string)(NiceAddress*, const gchar*);
};

// The code of the error given when libnice or GLib cannot be loaded.
inline constexpr std::string_view kCodeNoIceLibrary = "ice_library_missing";

// The table, loaded once (later calls give the same table, or the same error).
base::Result<const NiceLib*> Nice();

}  // namespace corvantis::rtc

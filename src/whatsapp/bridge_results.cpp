/*
 * Builds the JSON answers of the commands by appending straight to a string, with no document tree
 * in between. Keys and texts go through the JSON string writer, while numbers, booleans and null
 * are appended bare. Commas and braces are written by hand, so a new field needs its own separator
 * and a place in the key order the header gives.
 */
#include "whatsapp/bridge_results.hpp"

#include <string_view>

#include "json/compact.hpp"

namespace vk::whatsapp {
namespace {

// Writes the key and its colon only; the caller must append exactly one value next.
void append_key(std::string& out, std::string_view key) {
  json::append_json_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

std::string write_bridge_command_result(const BridgeCommandResult& result) {
  std::string out = "{";
  append_key(out, "accepted");
  append_bool(out, result.accepted);
  out += ',';
  append_key(out, "bridgeGeneration");
  json::append_json_unsigned(out, result.bridge_generation);
  out += ',';
  append_key(out, "requestId");
  json::append_json_string(out, result.request_id);
  out += '}';
  return out;
}

// A run of generation 3 that exited by itself without an erase gives
// {"bridgeGeneration":3,"graceful":true,"erased":false}.
std::string write_bridge_stop_result(const BridgeStopResult& result) {
  std::string out = "{";
  append_key(out, "bridgeGeneration");
  json::append_json_unsigned(out, result.bridge_generation);
  out += ',';
  append_key(out, "graceful");
  append_bool(out, result.graceful);
  out += ',';
  append_key(out, "erased");
  append_bool(out, result.erased);
  out += '}';
  return out;
}

std::string write_bridge_status(const BridgeStatus& status) {
  std::string out = "{";
  append_key(out, "supported");
  // A constant with no field behind it in BridgeStatus; the literal also carries the comma before
  // the next key.
  out += "true,";
  append_key(out, "bridgeGeneration");
  json::append_json_unsigned(out, status.bridge_generation);
  out += ',';
  append_key(out, "lastEventSequence");
  json::append_json_unsigned(out, status.last_event_sequence);
  out += ',';
  append_key(out, "processState");
  // States travel as their wire names, so reordering the enum without its name table would change
  // what the page reads.
  json::append_json_string(out, wire_name(status.process_state));
  out += ',';
  append_key(out, "connectorState");
  json::append_json_string(out, wire_name(status.connector_state));
  out += ',';
  append_key(out, "handshakeComplete");
  append_bool(out, status.handshake_complete);
  out += ',';
  append_key(out, "hasLocalSession");
  append_bool(out, status.has_local_session);
  out += ',';
  append_key(out, "lastErrorCode");
  // An absent value keeps its key and becomes null, so the object has the same keys in every
  // state.
  if (status.last_error_code) {
    json::append_json_string(out, *status.last_error_code);
  } else {
    out += "null";
  }
  out += ',';
  append_key(out, "currentQr");
  if (status.current_qr) {
    out += '{';
    append_key(out, "qr");
    json::append_json_string(out, status.current_qr->qr);
    out += ',';
    append_key(out, "expiresAt");
    json::append_json_unsigned(out, status.current_qr->expires_at);
    out += ',';
    append_key(out, "eventSequence");
    json::append_json_unsigned(out, status.current_qr->event_sequence);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace vk::whatsapp

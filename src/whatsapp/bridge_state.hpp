#pragma once
// The bridge's application-wide handle, registered once at start-up in its
// initial condition: no connector run, no erase in progress. The connector's
// run state, its locks and its waits arrive with the bridge's start path;
// until then the type only holds the bridge's place among the states.
namespace vk::whatsapp {

struct WhatsAppBridgeState {};

}  // namespace vk::whatsapp

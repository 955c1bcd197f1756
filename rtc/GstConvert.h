#pragma once
// Text conversions between our WebRTC vocabulary and webrtcbin's: ICE server
// URLs, state names, statistics names and the few SDP details GstPeer reads
// or adds. Pure functions, so they are tested without a pipeline.
#include "rtc/PeerApi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::gst {

// "stun:host:port" -> "stun://host:port"; none for anything that is not STUN.
std::optional<std::string> stunServerUri(const std::string& url);
// "turn:host:port[?transport=x]" (or "turns:") with credentials ->
// "turn://user:pass@host:port[?transport=x]", user and password
// percent-encoded (TURN users carry a ':' of their own); none otherwise.
std::optional<std::string> turnServerUri(const std::string& url, const std::string& user,
                                         const std::string& password);
// Every byte outside RFC 3986's unreserved set becomes %XX.
std::string percentEncode(std::string_view s);

// webrtcbin's enum nicks ("checking", "have-local-offer") to ours.
std::optional<IceState> iceStateFromNick(std::string_view nick);
std::optional<PeerState> peerStateFromNick(std::string_view nick);
std::optional<GatheringState> gatheringStateFromNick(std::string_view nick);
std::optional<ChannelState> channelStateFromNick(std::string_view nick);

// "bytes-sent" -> "bytesSent".
std::string camelCase(std::string_view dashed);
// Statistics values that would carry an address; they never leave GstPeer.
bool isAddressKey(std::string_view camelKey);

// The a=mid value of each m-line in order ("" where a section has none).
std::vector<std::string> sdpMids(const std::string& sdp);
// Adds "a=max-message-size:<size>" to every application (data channel)
// section that has none; other sections and line endings stay as they are.
std::string withMaxMessageSize(const std::string& sdp, uint64_t size);

}  // namespace rtc::gst

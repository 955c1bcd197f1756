// The text conversions between our WebRTC vocabulary and webrtcbin's.
#include "rtc/GstConvert.h"

#include <gtest/gtest.h>

using namespace rtc::gst;

TEST(RtcConvert, IceServerUrls) {
  EXPECT_EQ(stunServerUri("stun:stun.example.org:3478"), "stun://stun.example.org:3478");
  EXPECT_EQ(stunServerUri("stun://already:1"), "stun://already:1");
  EXPECT_EQ(stunServerUri("turn:host:3478"), std::nullopt);
  EXPECT_EQ(stunServerUri("stun:"), std::nullopt);
  EXPECT_EQ(stunServerUri(""), std::nullopt);

  // Time-limited TURN users carry a ':' that must not split user from password.
  EXPECT_EQ(turnServerUri("turn:relay.example.org:3478", "1765000000:room", "s3cr/t+="),
            "turn://1765000000%3Aroom:s3cr%2Ft%2B%3D@relay.example.org:3478");
  EXPECT_EQ(turnServerUri("turn:h:3478?transport=tcp", "u", "p"), "turn://u:p@h:3478?transport=tcp");
  EXPECT_EQ(turnServerUri("turns:h:5349", "u", "p@x"), "turns://u:p%40x@h:5349");
  EXPECT_EQ(turnServerUri("stun:h:3478", "u", "p"), std::nullopt);
  EXPECT_EQ(turnServerUri("turn:", "u", "p"), std::nullopt);
}

TEST(RtcConvert, PercentEncodingKeepsOnlyUnreserved) {
  EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percentEncode(" :/?#[]@!$&'()*+,;=%"), "%20%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");
  EXPECT_EQ(percentEncode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percentEncode(std::string("a\0b", 3)), "a%00b");
}

TEST(RtcConvert, StatesByName) {
  EXPECT_EQ(iceStateFromNick("checking"), rtc::IceState::Checking);
  EXPECT_EQ(iceStateFromNick("completed"), rtc::IceState::Completed);
  EXPECT_EQ(iceStateFromNick("closed"), rtc::IceState::Closed);
  EXPECT_EQ(iceStateFromNick("bogus"), std::nullopt);
  EXPECT_EQ(peerStateFromNick("failed"), rtc::PeerState::Failed);
  EXPECT_EQ(peerStateFromNick("checking"), std::nullopt);
  EXPECT_EQ(gatheringStateFromNick("complete"), rtc::GatheringState::Complete);
  EXPECT_EQ(channelStateFromNick("connecting"), rtc::ChannelState::Connecting);
  EXPECT_EQ(channelStateFromNick("closing"), rtc::ChannelState::Closing);
  EXPECT_EQ(channelStateFromNick("new"), std::nullopt);
}

TEST(RtcConvert, StatisticNames) {
  EXPECT_EQ(camelCase("bytes-sent"), "bytesSent");
  EXPECT_EQ(camelCase("current-round-trip-time"), "currentRoundTripTime");
  EXPECT_EQ(camelCase("type"), "type");
  EXPECT_EQ(camelCase("already_snake"), "alreadySnake");
  EXPECT_EQ(camelCase("-lead"), "lead");
  EXPECT_TRUE(isAddressKey("address"));
  EXPECT_TRUE(isAddressKey("relatedAddress"));
  EXPECT_TRUE(isAddressKey("url"));
  EXPECT_FALSE(isAddressKey("candidateType"));
}

namespace {
const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:video0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n"
    "a=setup:actpass\r\n";
}

TEST(RtcConvert, MidsPerMediaLine) {
  EXPECT_EQ(sdpMids(kOffer), (std::vector<std::string>{"video0", "application1"}));
  EXPECT_EQ(sdpMids("v=0\nm=application 9 x\nm=audio 9 y\na=mid:a\n"), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(sdpMids("").empty());
  EXPECT_TRUE(sdpMids("a=mid:orphan\r\n").empty());
}

TEST(RtcConvert, MaxMessageSizeGoesIntoTheApplicationSectionOnly) {
  std::string out = withMaxMessageSize(kOffer, 262144);
  std::string want = kOffer;
  want.insert(want.find("a=setup:actpass"), "a=max-message-size:262144\r\n");
  EXPECT_EQ(out, want);
  // Already there: untouched; applied twice: still once.
  EXPECT_EQ(withMaxMessageSize(out, 1000), out);
  // No sctp-port line: at the end of the section, with the text's own line ending.
  EXPECT_EQ(withMaxMessageSize("v=0\nm=application 9 x\na=mid:0\nm=audio 9 y\n", 5),
            "v=0\nm=application 9 x\na=mid:0\na=max-message-size:5\nm=audio 9 y\n");
  EXPECT_EQ(withMaxMessageSize("m=application 9 x", 5), "m=application 9 x\na=max-message-size:5\n");
  EXPECT_EQ(withMaxMessageSize("v=0\r\nm=audio 9 y\r\n", 5), "v=0\r\nm=audio 9 y\r\n");
}

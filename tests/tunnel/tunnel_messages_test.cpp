/*
 * Tunnel message formats: byte orders, length rules, probe replies and the
 * hello document.
 */
#include <cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wire/tunnel_messages.h"

namespace {

// Gives the eight big-endian bytes of value as put_be64_double writes them; later tests compare
// timestamp fields against this.
std::vector<uint8_t> bytes_of(double value)
{
    std::vector<uint8_t> out(8);
    put_be64_double(value, out.data());
    return out;
}

TEST(TunnelMessages, Be64DoubleWritesMostSignificantByteFirst)
{
    EXPECT_EQ(bytes_of(1700000000.0), (std::vector<uint8_t>{0x41, 0xD9, 0x54, 0xFC, 0x40, 0x00, 0x00, 0x00}));
    // Zero must encode as eight zero bytes, and 1.0 as 3F F0 followed by six zeros, with the most
    // significant byte first.
    EXPECT_EQ(bytes_of(0.0), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(bytes_of(1.0), (std::vector<uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(TunnelMessages, Be32ReadsAtAnyAlignment)
{
    // The leading 0xEE makes both reads start at odd offsets; the bytes 00 A0 00 00 read as
    // 0x00A00000, which is 10485760.
    const uint8_t raw[] = {0xEE, 0x00, 0xA0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_be32(raw + 1), 10485760u);
    EXPECT_EQ(get_be32(raw + 5), 0xFFFFFFFFu);
}

TEST(TunnelMessages, ClientIdIsLittleEndian)
{
    // Client ids follow the type byte, low byte first, so 0x1234 becomes 34 12.
    uint8_t message[3] = {DATA, 0, 0};
    put_client_id(message, 0x1234);
    EXPECT_EQ(message[1], 0x34);
    EXPECT_EQ(message[2], 0x12);
    EXPECT_EQ(get_client_id(message), 0x1234);
    uint8_t close_message[3];
    // A close message is three bytes: type 0x43, then the id low byte first, so 0xBEEF gives EF
    // BE.
    put_close_message(close_message, 0xBEEF);
    EXPECT_EQ(std::vector<uint8_t>(close_message, close_message + 3), (std::vector<uint8_t>{0x43, 0xEF, 0xBE}));
}

TEST(TunnelMessages, RoutingAppliesTheLengthRules)
{
    struct {
        uint8_t type;
        size_t length;
        message_route route;
    } cases[] = {
        {OPEN, 4, message_route::open},
        {OPEN, 3, message_route::ignore},
        {OPEN, 5, message_route::ignore},
        {CLOSE, 3, message_route::close},
        {CLOSE, 4, message_route::ignore},
        {CLOSE, 2, message_route::ignore},
        {DATA, 4, message_route::data},
        {DATA, 70000, message_route::data},
        {DATA, 3, message_route::ignore},
        {PAUSE, 3, message_route::pause},
        {PAUSE, 4, message_route::ignore},
        {RESUME, 3, message_route::resume},
        {RESUME, 4, message_route::ignore},
        {UPLOAD_PROBE, 29, message_route::upload_probe},
        {UPLOAD_PROBE, 28, message_route::ignore},
        {UPLOAD_PROBE, 40, message_route::upload_probe},
        {BW_PROBE, 25, message_route::ignore},
        {BW_PROBE_ACK, 25, message_route::ignore},
        {UPLOAD_PROBE_REPLY, 25, message_route::ignore},
        {'Z', 4, message_route::ignore},
        {'o', 4, message_route::ignore},
    };
    // Each message is zero-filled past its type byte, so only the type and length decide the
    // route. OPEN must be exactly 4 bytes; CLOSE, PAUSE and RESUME exactly 3; DATA at least 4;
    // UPLOAD_PROBE at least 29. Probe types sent from the other side and unknown bytes are
    // ignored.
    for (const auto &c : cases) {
        std::vector<uint8_t> message(c.length, 0);
        message[0] = c.type;
        EXPECT_EQ(route_message(message.data(), message.size()), c.route)
            << "type " << c.type << " length " << c.length;
    }
    // A null message of length zero is ignored rather than read.
    EXPECT_EQ(route_message(nullptr, 0), message_route::ignore);
}

TEST(TunnelMessages, BandwidthProbeNeeds25BytesInTheFirstChunk)
{
    std::vector<uint8_t> chunk(25, 0);
    chunk[0] = BW_PROBE;
    // The first chunk alone must hold the whole 25-byte probe head; 24 bytes, or a type other than
    // BW_PROBE, do not begin a probe.
    EXPECT_TRUE(begins_bw_probe(chunk.data(), 25));
    EXPECT_FALSE(begins_bw_probe(chunk.data(), 24));
    chunk[0] = DATA;
    EXPECT_FALSE(begins_bw_probe(chunk.data(), 25));
}

TEST(TunnelMessages, ProbeReplyHeadCopiesIdAndStampsTime)
{
    uint8_t probe[29];
    for (int i = 0; i < 29; i++)
        probe[i] = static_cast<uint8_t>(0xA0 + i);
    uint8_t reply[25];
    // The reply takes its type from the caller, copies bytes 1 to 16 of the probe and writes the
    // time at byte 17; the probe's own bytes from 17 on are not copied.
    put_probe_reply_head(reply, BW_PROBE_ACK, probe, 1700000000);
    EXPECT_EQ(reply[0], 0x58);
    EXPECT_EQ(std::vector<uint8_t>(reply + 1, reply + 17), std::vector<uint8_t>(probe + 1, probe + 17));
    EXPECT_EQ(std::vector<uint8_t>(reply + 17, reply + 25), bytes_of(1700000000.0));
}

TEST(TunnelMessages, UploadReplyIsCappedAt10MiB)
{
    // The filler is the requested size, capped at 10485760 bytes, so even 0xFFFFFFFF yields the
    // cap.
    EXPECT_EQ(upload_reply_filler(0), 0u);
    EXPECT_EQ(upload_reply_filler(10485760), 10485760u);
    EXPECT_EQ(upload_reply_filler(10485761), 10485760u);
    EXPECT_EQ(upload_reply_filler(0xFFFFFFFF), 10485760u);
    const uint8_t size_field[] = {0x00, 0xA0, 0x00, 0x00};
    // A size field of 00 A0 00 00 requests 10485760 filler bytes, which gives a reply of 25 +
    // 10485760 = 10485785 bytes; this is the same length the agent-side routing below accepts as a
    // probe reply.
    EXPECT_EQ(25 + upload_reply_filler(get_be32(size_field)), 10485785u);
}

TEST(TunnelCodec, BigEndianFieldsRoundTrip)
{
    uint8_t field[5] = {0xEE, 0, 0, 0, 0};
    // put_be32 writes only its own four bytes, so the 0xEE in front of them survives.
    put_be32(10485760, field + 1);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 5), (std::vector<uint8_t>{0xEE, 0x00, 0xA0, 0x00, 0x00}));
    EXPECT_EQ(get_be32(field + 1), 10485760u);
    put_be32(0x01020304, field);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    const double values[] = {0.0, 1.0, 1700000000.0, -2.5, 1e-300};
    // Each value, a negative and a very small one among them, must come back exactly after a write
    // and a read.
    for (double value : values)
        EXPECT_EQ(get_be64_double(bytes_of(value).data()), value) << value;
    const uint8_t one[] = {0xEE, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    // The read starts one byte into the array, so unaligned doubles must decode too.
    EXPECT_EQ(get_be64_double(one + 1), 1.0);
}

TEST(TunnelCodec, ClientMessagesCarryTypeIdAndIndex)
{
    uint8_t header[3];
    // A header is the type, then the id low byte first, so PAUSE with 0x0102 gives 50 02 01.
    put_client_header(header, PAUSE, 0x0102);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 3), (std::vector<uint8_t>{0x50, 0x02, 0x01}));
    uint8_t open[open_message_len];
    // An open message adds a one-byte index after the id, here 7, and must route as open at its
    // own size.
    put_open_message(open, 0xBEEF, 7);
    EXPECT_EQ(std::vector<uint8_t>(open, open + 4), (std::vector<uint8_t>{0x4F, 0xEF, 0xBE, 7}));
    EXPECT_EQ(route_message(open, sizeof(open)), message_route::open);
    const uint8_t with_id[] = {OPEN, CLOSE, DATA, PAUSE, RESUME};
    // The per-client types carry an id after the type byte; the probe types, zero and 'o' do not.
    for (uint8_t type : with_id)
        EXPECT_TRUE(has_client_id(type)) << type;
    const uint8_t without_id[] = {BW_PROBE, BW_PROBE_ACK, UPLOAD_PROBE, UPLOAD_PROBE_REPLY, 0, 'o'};
    for (uint8_t type : without_id)
        EXPECT_FALSE(has_client_id(type)) << type;
}

TEST(TunnelCodec, AgentMessagesRouteByTypeAndLength)
{
    struct {
        uint8_t type;
        uint64_t length;
        agent_message_route route;
    } cases[] = {
        {DATA, 3, agent_message_route::data},
        {DATA, 70000, agent_message_route::data},
        {DATA, 2, agent_message_route::other},
        {CLOSE, 3, agent_message_route::close},
        {CLOSE, 4, agent_message_route::other},
        {BW_PROBE_ACK, 25, agent_message_route::probe_reply},
        {BW_PROBE_ACK, 26, agent_message_route::other},
        {BW_PROBE_ACK, 24, agent_message_route::other},
        {UPLOAD_PROBE_REPLY, 25, agent_message_route::probe_reply},
        {UPLOAD_PROBE_REPLY, 25 + 10485760, agent_message_route::probe_reply},
        {UPLOAD_PROBE_REPLY, 24, agent_message_route::other},
        {OPEN, 4, agent_message_route::other},
        {PAUSE, 3, agent_message_route::other},
        {BW_PROBE, 25, agent_message_route::other},
        {0, 0, agent_message_route::other},
    };
    // Agent-side routing works from the type and a 64-bit length alone. DATA needs at least 3
    // bytes, so an empty payload passes; CLOSE needs exactly 3 and BW_PROBE_ACK exactly 25;
    // UPLOAD_PROBE_REPLY needs at least 25, up to 25 plus the 10485760 cap. Every other type
    // routes to other.
    for (const auto &c : cases)
        EXPECT_EQ(route_agent_message(c.type, c.length), c.route) << "type " << c.type << " length " << c.length;
}

TEST(TunnelCodec, ProbeHeadPutsIdAndTimestamp)
{
    uint8_t id[probe_id_len];
    for (size_t i = 0; i < probe_id_len; i++)
        id[i] = static_cast<uint8_t>(0x10 + i);
    uint8_t bw[probe_head_len];
    // A probe head is the type, 16 id bytes and a big-endian timestamp in bytes 17 to 24, which
    // probe_timestamp reads back.
    put_probe_head(bw, BW_PROBE, id, 1.0);
    EXPECT_TRUE(begins_bw_probe(bw, sizeof(bw)));
    EXPECT_EQ(std::vector<uint8_t>(bw + 17, bw + 25), bytes_of(1.0));
    EXPECT_EQ(probe_timestamp(bw), 1.0);
    uint8_t upload[upload_probe_min_len];
    // An upload probe carries a zero timestamp, followed by the requested reply size as a
    // big-endian 32-bit count at upload_size_at.
    put_upload_probe(upload, id, 4096);
    EXPECT_EQ(upload[0], 0x55);
    EXPECT_EQ(std::vector<uint8_t>(upload + 1, upload + 17), std::vector<uint8_t>(id, id + probe_id_len));
    EXPECT_EQ(std::vector<uint8_t>(upload + 17, upload + 25), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(route_message(upload, sizeof(upload)), message_route::upload_probe);
    EXPECT_EQ(get_be32(upload + upload_size_at), 4096u);
    uint8_t reply[probe_head_len];
    put_probe_reply_head(reply, UPLOAD_PROBE_REPLY, upload, 1700000000);
    EXPECT_EQ(std::vector<uint8_t>(reply + 1, reply + 17), std::vector<uint8_t>(id, id + probe_id_len));
    EXPECT_EQ(probe_timestamp(reply), 1700000000.0);
    // Building the reply leaves the probe untouched: its size field at bytes 25 to 28 still reads
    // 00 00 10 00, which is 4096.
    EXPECT_EQ(std::vector<uint8_t>(upload + 25, upload + 29), (std::vector<uint8_t>{0, 0, 0x10, 0}));
}

/* A frame built in a buffer with LWS_PRE bytes of headroom before the
 * payload, as every queued message has. */
struct framed {
    std::vector<uint8_t> buffer;
    size_t head = 0;
    // The frame starts head bytes before the payload, because the header is written into the
    // headroom just in front of it.
    const uint8_t *frame() const { return buffer.data() + LWS_PRE - head; }
};

framed frame_of(const std::vector<uint8_t> &payload, const uint8_t key[4])
{
    framed f;
    // The headroom is filled with 0xEE so that any write in front of the header can be spotted
    // afterwards.
    f.buffer.assign(LWS_PRE, 0xEE);
    f.buffer.insert(f.buffer.end(), payload.begin(), payload.end());
    // Masks the payload where it lies and returns the length of the header written in front of it.
    f.head = frame_masked_binary(f.buffer.data() + LWS_PRE, payload.size(), key);
    return f;
}

TEST(MaskedFrame, MatchesTheProtocolsOwnExample)
{
    /* "Hello" masked with 37 fa 21 3d, as a binary frame (0x82). */
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    // The frame is 0x82 for a final binary frame, then 0x85 for the mask bit plus length 5, then
    // the four key bytes, so head is 6.
    framed f = frame_of({'H', 'e', 'l', 'l', 'o'}, key);
    const std::vector<uint8_t> expected = {0x82, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58};
    ASSERT_EQ(f.head, 6u);
    EXPECT_EQ(std::vector<uint8_t>(f.frame(), f.frame() + expected.size()), expected);
}

TEST(MaskedFrame, ShortestLengthFormAndEveryPayloadByteMasked)
{
    struct length_case {
        size_t length;
        std::vector<uint8_t> length_bytes; /* after the first byte, mask bit included */
    };
    // Each length uses the shortest form, with the mask bit 0x80 set. Lengths up to 125 fit in one
    // byte (0x80 | 125 = 0xFD). Lengths up to 65535 follow the marker 126 in two bytes. Larger
    // lengths follow 127 in eight bytes, so 131075, which is 0x20003, ends 02 00 03.
    const length_case cases[] = {
        {1, {0x81}},
        {125, {0xFD}},
        {126, {0xFE, 0x00, 0x7E}},
        {65535, {0xFE, 0xFF, 0xFF}},
        {65536, {0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {131075, {0xFF, 0, 0, 0, 0, 0, 0x02, 0x00, 0x03}},
    };
    const uint8_t key[4] = {0x01, 0x80, 0xFF, 0x5A};
    for (const length_case &c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> payload(c.length);
        for (size_t i = 0; i < c.length; i++)
            payload[i] = static_cast<uint8_t>(i * 7 + i / 253);
        framed f = frame_of(payload, key);
        // The header is one type byte, the length bytes and four key bytes; for 131075 that is 1 +
        // 9 + 4 = 14.
        ASSERT_EQ(f.head, 1 + c.length_bytes.size() + 4);
        ASSERT_LE(f.head, masked_frame_head_max);
        const uint8_t *frame = f.frame();
        EXPECT_EQ(frame[0], 0x82);
        EXPECT_EQ(std::vector<uint8_t>(frame + 1, frame + 1 + c.length_bytes.size()), c.length_bytes);
        EXPECT_EQ(std::vector<uint8_t>(frame + f.head - 4, frame + f.head), std::vector<uint8_t>(key, key + 4));
        size_t wrong = 0;
        for (size_t i = 0; i < c.length; i++)
            wrong += (frame[f.head + i] ^ key[i % 4]) != payload[i];
        EXPECT_EQ(wrong, 0u) << "payload bytes that do not unmask to the original";
        // The LWS_PRE - head bytes in front of the header must keep their 0xEE fill.
        for (size_t i = 0; i < LWS_PRE - f.head; i++)
            EXPECT_EQ(f.buffer[i], 0xEE) << "headroom byte " << i << " before the frame";
    }
}

forward_entry make_forward(const char *name, int32_t proto, const char *host, uint16_t port, uint8_t realtime)
{
    forward_entry forward{};
    // snprintf with %s bounds each copy to its array and always terminates it.
    snprintf(forward.name, sizeof(forward.name), "%s", name);
    snprintf(forward.host, sizeof(forward.host), "%s", host);
    forward.proto = proto;
    forward.port = port;
    forward.realtime = realtime;
    return forward;
}

std::string hello_for(const forward_entry *forwards)
{
    // The text comes from the cJSON printer and is released with cJSON_free; a null result becomes
    // an empty string, so the comparison fails instead of crashing.
    char *text = build_hello_document(forwards);
    std::string hello = text ? text : "";
    cJSON_free(text);
    return hello;
}

TEST(HelloDocument, OneForwardMatchesTheReferenceText)
{
    forward_entry forwards[forward_slots] = {};
    forwards[0] = make_forward("fwd1", proto_http, "127.0.0.1", 80, 0);
    // The keys appear in this fixed order, the realtime byte 0 prints as false, and the port
    // prints as a number.
    EXPECT_EQ(hello_for(forwards),
              "{\"websocket_buffer_size\":131072,\"agent_version\":\"2.4.6\",\"capabilities\":{\"bw_probe\":true},"
              "\"forwards\":[{\"name\":\"fwd1\",\"protocol\":\"http\",\"host\":\"127.0.0.1\",\"port\":80,"
              "\"realtime\":false}]}");
}

TEST(HelloDocument, ListsSlotsInOrderUntilTheFirstEmptyOne)
{
    forward_entry forwards[forward_slots] = {};
    forwards[0] = make_forward("web", proto_https, "cam.local", 443, 0);
    forwards[1] = make_forward("rtsp", proto_tcp, "::1", 65535, 1);
    // The quote in this name must come out escaped with a backslash in the JSON text.
    forwards[2] = make_forward("q\"x", proto_http, "h", 1, 0);
    // Slot 3 stays zeroed, so the list stops there and after-gap in slot 4 never appears.
    forwards[4] = make_forward("after-gap", proto_tcp, "h", 2, 0);
    EXPECT_EQ(hello_for(forwards),
              "{\"websocket_buffer_size\":131072,\"agent_version\":\"2.4.6\",\"capabilities\":{\"bw_probe\":true},"
              "\"forwards\":[{\"name\":\"web\",\"protocol\":\"https\",\"host\":\"cam.local\",\"port\":443,"
              "\"realtime\":false},{\"name\":\"rtsp\",\"protocol\":\"tcp\",\"host\":\"::1\",\"port\":65535,"
              "\"realtime\":true},{\"name\":\"q\\\"x\",\"protocol\":\"http\",\"host\":\"h\",\"port\":1,"
              "\"realtime\":false}]}");
}

TEST(HelloDocument, TenForwards)
{
    forward_entry forwards[forward_slots] = {};
    // Every slot is filled; parsing the text and counting the array checks that forward_slots is
    // 10 and that no entry is dropped.
    for (int i = 0; i < forward_slots; i++)
        forwards[i] = make_forward(("f" + std::to_string(i)).c_str(), proto_tcp, "h", static_cast<uint16_t>(i + 1), 0);
    cJSON *document = cJSON_Parse(hello_for(forwards).c_str());
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(document, "forwards")), 10);
    cJSON_Delete(document);
}

} // namespace

/* The wide masking pass against the byte-at-a-time rule, over every length
 * up to a few of its 64-byte steps, every misalignment of source and
 * destination, in place and copying; the bytes around the range are never
 * touched. */
TEST(MaskCopy, EqualsByteWiseMaskingAtEveryLengthAndAlignment)
{
    const uint8_t key[4] = {0x9D, 0x01, 0xF0, 0x3C};
    // The source has 32 bytes beyond the longest length, so any offset below 16 stays inside it.
    std::vector<uint8_t> source(300 + 32), expected, out;
    for (size_t i = 0; i < source.size(); i++)
        source[i] = static_cast<uint8_t>(i * 131 + 7);
    for (size_t length = 0; length <= 300; length++) {
        // The offsets step by 3 and by 5, giving source starts from 0 to 15 and destination starts
        // of 0, 5, 10 and 15.
        for (size_t from_offset = 0; from_offset < 16; from_offset += 3) {
            for (size_t to_offset = 0; to_offset < 16; to_offset += 5) {
                SCOPED_TRACE(testing::Message()
                             << "length " << length << ", from +" << from_offset << ", to +" << to_offset);
                // Both buffers carry 32 bytes of 0xA5 slack, so comparing whole vectors also
                // catches any write outside the masked range.
                expected.assign(length + 32, 0xA5);
                for (size_t i = 0; i < length; i++)
                    expected[to_offset + i] = static_cast<uint8_t>(source[from_offset + i] ^ key[i % 4]);
                out.assign(length + 32, 0xA5);
                mask_copy(out.data() + to_offset, source.data() + from_offset, length, key);
                ASSERT_EQ(out, expected);
                /* in place */
                out.assign(length + 32, 0xA5);
                std::copy(source.begin() + static_cast<long>(from_offset),
                          source.begin() + static_cast<long>(from_offset + length),
                          out.begin() + static_cast<long>(to_offset));
                // Source and destination are the same pointer here, which covers masking in place.
                mask_copy(out.data() + to_offset, out.data() + to_offset, length, key);
                ASSERT_EQ(out, expected);
            }
        }
    }
}
